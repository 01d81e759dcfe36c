/*
 * Prepares every board command to reach a ready board. startBoardCommand finds the working
 * directory and the daemon's port, and waits briefly only for a daemon whose control socket
 * already accepts. It then derives the project's slug and calls requireRouterAlive, which asks the
 * daemon whether it knows the project and whether the chat's router is alive. The resulting port
 * and slug feed boardURL, and printBoardURL writes the address out. Every failure is returned as a
 * message naming the slash command the user should run.
 */
#include "cli/open_board.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/paths.h"
#include "base/strings.h"
#include "cli/daemon_calls.h"
#include "cli/project.h"
#include "daemon/control.h"
#include "daemon/port.h"
#include "net/daemon_client.h"

namespace orvane::cli {

// Sends one GET limited by kOrchestratorProbeLimit. Failures are checked in order: transport
// error, 404 for an unknown project, any other non-200 status, a body that will not decode, and
// finally alive being false.
Result<> requireRouterAlive(int port, const std::string& slug) {
  net::DaemonClient daemon(net::DaemonClient::projectUrl(port, slug), net::loopbackTransport(),
                           kOrchestratorProbeLimit);
  auto reply = daemon.orchestrator();
  if (!reply) {
    return fail(Error(fmt::format("orvane daemon probe failed: {} — try `/orvane-stop` then "
                                  "`/orvane-start`",
                                  reply.error().message()),
                      reply.error()));
  }
  if (reply->status == 404) {
    return fail(
        fmt::format("orvane hasn't been started for {} — run `/orvane-start` in your chat "
                    "first",
                    quote(slug)));
  }
  if (reply->status != 200) {
    return fail(
        fmt::format("orvane daemon returned HTTP {} for {} — try `/orvane-stop` then "
                    "`/orvane-start`",
                    reply->status, quote(slug)));
  }
  // reply->value carries the decoded body or the decode error. The test shows messages such as
  // "\"alive\" is not a boolean" wrapped here.
  if (!reply->value) return fail(reply->value.error().wrap("decode orchestrator response"));
  // An answer without "alive" comes from a daemon that does not track its
  // router: it passes.
  if (reply->value->alive == false) {
    return fail(
        fmt::format("no chat connected to orvane for {} — run `/orvane-start` in your "
                    "chat to reconnect",
                    quote(slug)));
  }
  return {};
}

Result<BoardTarget> startBoardCommand() {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  // A daemon holds its control socket before it listens: only one that is
  // starting is worth waiting for.
  const int port = daemon::daemonPort();
  auto dir = paths::orvaneDir();
  // starting holds only when the orvane directory resolves and the control socket accepts within
  // 100 ms. Otherwise waitListening is given a zero wait.
  const bool starting =
      dir && daemon::socketAccepts(daemon::socketPath(*dir, port), kControlProbeLimit);
  const bool listening =
      daemon::waitListening(port, starting ? kDaemonWait : std::chrono::milliseconds(0));
  if (!listening) return fail("orvane is not running — run `/orvane-start` in your chat first");
  // The port already found is handed to the slug lookup as a callable.
  auto slug = projectSlug(*cwd, {.port = [port] { return port; }});
  if (!slug) return fail(slug.error());
  if (auto r = requireRouterAlive(port, *slug); !r) return fail(r.error());
  return BoardTarget{.port = port, .slug = *slug};
}

std::string boardURL(const BoardTarget& target) {
  // The slug is escaped as a single path segment. The trailing slash is part of the address.
  return fmt::format("http://127.0.0.1:{}/{}/", target.port, net::escapePathSegment(target.slug));
}

Result<> printBoardURL(const std::string& url) {
  std::string line = fmt::format("board: {}\n", url);
  // A short write and a failed flush are both failures. The error comes from the current errno.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail(errors::lastErrno().wrap("print board URL"));
  }
  return {};
}

}  // namespace orvane::cli
