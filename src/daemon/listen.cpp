#include "daemon/listen.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/peer.h"
#include "server/http_server.h"

namespace orvane::daemon {
namespace {

// Who holds the address we could not bind. The same user's process is
// refused as well: it is not this daemon (whose control socket we hold),
// and while it answers on one half of localhost the board's address is not
// ours to give out.
std::string holder(int family, int port, const std::string& procNet) {
  auto uid = net::listenerUid(family, port, procNet);
  if (!uid) return "";
  if (*uid == ::geteuid())
    return fmt::format(" (held by uid {}, another program of this user)", *uid);
  return fmt::format(" (held by uid {}, another user)", *uid);
}

}  // namespace

Result<std::vector<UniqueFd>> listenLoopbacks(int port, const Logger& logf,
                                              const std::string& procNet) {
  std::vector<UniqueFd> out;
  // [::1] first: its failure must come before anything listens on
  // 127.0.0.1, where `start` looks for a daemon that has come up.
  const std::string v6 = fmt::format("[::1]:{}", port);
  auto six = server::listenLoopback6(port);
  if (six) {
    out.push_back(std::move(*six));
  } else {
    const int err = errors::errnoOf(six.error());
    if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) {
      std::string text = six.error().wrap("bind " + v6).message();
      if (err == EADDRINUSE) {
        text += holder(AF_INET6, port, procNet) +
                fmt::format("; http://localhost:{} would reach it instead of the daemon", port);
      }
      return fail(Error(text, six.error()));
    }
    dbg::info(logf, "daemon", "lifecycle", "action=listen addr={} skipped=\"{}\"", v6,
              six.error().message());
  }
  const std::string v4 = fmt::format("127.0.0.1:{}", port);
  auto four = server::listenLoopback(port);
  if (!four) {
    std::string text = four.error().wrap("bind " + v4).message();
    if (errors::errnoOf(four.error()) == EADDRINUSE) text += holder(AF_INET, port, procNet);
    return fail(Error(text, four.error()));
  }
  out.push_back(std::move(*four));
  return out;
}

}  // namespace orvane::daemon
