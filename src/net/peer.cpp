#include "net/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"

namespace orvane::net {
namespace {

struct Endpoint {
  unsigned char addr[16] = {};  // the address bytes as the kernel holds them
  size_t len = 0;
  uint16_t port = 0;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.addr, &a->sin_addr, 4);
    e.len = 4;
    e.port = ntohs(a->sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(e.addr, &a->sin6_addr, 16);
    e.len = 16;
    e.port = ntohs(a->sin6_port);
    return e;
  }
  return std::nullopt;
}

bool parseHex32(std::string_view s, uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as a
// host-order integer, then the port.
bool matches(std::string_view field, const Endpoint& e) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos || colon != e.len * 2) return false;
  for (size_t w = 0; w < e.len / 4; ++w) {
    uint32_t word = 0;
    if (!parseHex32(field.substr(w * 8, 8), word)) return false;
    if (std::memcmp(&word, e.addr + w * 4, 4) != 0) return false;
  }
  uint32_t port = 0;
  return parseHex32(field.substr(colon + 1), port) && port == e.port;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<uid_t> peerUid(int fd, const std::string& procNet) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) {
    return std::nullopt;
  }
  auto us = endpointOf(local);
  auto them = endpointOf(remote);
  if (!us || !them) return std::nullopt;
  auto table = files::readFile(procNet + (us->len == 4 ? "/tcp" : "/tcp6"));
  if (!table) return std::nullopt;
  // The client's own socket: its local end is our remote end and vice versa.
  for (auto line : splitView(*table, '\n')) {
    auto f = fields(line);
    if (f.size() < 8) continue;
    if (!matches(f[1], *them) || !matches(f[2], *us)) continue;
    uint32_t uid = 0;
    auto r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (r.ec != std::errc()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> peerUidByDiag(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0 ||
      local.ss_family != remote.ss_family) {
    return std::nullopt;
  }
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The client's socket: its source is our peer, its destination us.
  auto& id = msg.req.id;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto* us = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* them = reinterpret_cast<const sockaddr_in*>(&remote);
    id.idiag_sport = them->sin_port;
    id.idiag_dport = us->sin_port;
    std::memcpy(id.idiag_src, &them->sin_addr, 4);
    std::memcpy(id.idiag_dst, &us->sin_addr, 4);
  } else if (local.ss_family == AF_INET6) {
    const auto* us = reinterpret_cast<const sockaddr_in6*>(&local);
    const auto* them = reinterpret_cast<const sockaddr_in6*>(&remote);
    id.idiag_sport = them->sin6_port;
    id.idiag_dport = us->sin6_port;
    std::memcpy(id.idiag_src, &them->sin6_addr, 16);
    std::memcpy(id.idiag_dst, &us->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  for (int i = 0; i < 4; ++i) {
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(diag->idiag_uid);
    }
  }
  return std::nullopt;
}

bool peerIsSameUser(int fd) {
  auto uid = peerUidByDiag(fd);
  if (!uid) uid = peerUid(fd);
  return uid && *uid == ::geteuid();
}

}  // namespace orvane::net
