/*
 * Finds the user id that owns the client end of a TCP connection by looking the connection up in
 * the kernel's TCP socket table. peerUid reads both ends of the socket, reduces each to its raw
 * address bytes and port, and picks the tcp or tcp6 table under procNet by address family. It then
 * scans the table for the row whose local end is our peer and whose remote end is us, which is the
 * client's own socket, and returns that row's uid column. peerIsSameUser compares the uid with the
 * daemon's effective uid, and any failure counts as a different user.
 */
#include "server/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace orvane::server {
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
  // Each 32-bit word takes 8 hex digits, so the colon must be at 8 for IPv4 and at 32 for IPv6.
  if (colon == std::string_view::npos || colon != e.len * 2) return false;
  for (size_t w = 0; w < e.len / 4; ++w) {
    uint32_t word = 0;
    if (!parseHex32(field.substr(w * 8, 8), word)) return false;
    if (std::memcmp(&word, e.addr + w * 4, 4) != 0) return false;
  }
  uint32_t port = 0;
  // The port is printed in host order and compared with the value ntohs gave, so "1F90" matches
  // 8080.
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
    // The uid is the eighth field; short rows are skipped, and the header row never matches an
    // address.
    if (f.size() < 8) continue;
    if (!matches(f[1], *them) || !matches(f[2], *us)) continue;
    uint32_t uid = 0;
    auto r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // A uid that does not parse ends the search with no result.
    if (r.ec != std::errc()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

bool peerIsSameUser(int fd) {
  auto uid = peerUid(fd);
  return uid && *uid == ::geteuid();
}

}  // namespace orvane::server
