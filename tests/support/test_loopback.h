// Plain TCP sockets on 127.0.0.1 for tests and benchmarks that speak to the
// daemon byte by byte, or check a port. Header only, so benchmarks can use
// it without the test framework. Descriptors are the caller's to close.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvane::testing {

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A connected socket, or -1.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether nothing holds the port now, on 127.0.0.1 nor on [::1] (where the
// machine has IPv6): a daemon needs both.
inline bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopbackAddress(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  if (!ok) return false;
  fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(static_cast<uint16_t>(port));
  sa6.sin6_addr = in6addr_loopback;
  ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0 || errno == EADDRNOTAVAIL;
  ::close(fd);
  return ok;
}

}  // namespace orvane::testing
