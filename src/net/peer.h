// Who is on the other end of a loopback connection. On a machine shared by
// several users every one of them can reach 127.0.0.1, and a board click
// ends up typed into the developer's chat, so the daemon serves only its own
// user. The kernel's socket tables (/proc/net/tcp, tcp6) record the owner of
// the client's socket, which works for every client without any change to
// the wire protocol. Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orvane::net {

// The uid owning the peer socket of the connected socket `fd`, found in
// `procNet` ("/proc/net" by default; tests point it at fixture files).
std::optional<uid_t> peerUid(int fd, const std::string& procNet = "/proc/net");

// The same answer from the kernel's socket diagnostics (netlink), which looks
// the one socket up instead of listing every socket of the machine; none when
// netlink cannot answer.
std::optional<uid_t> peerUidByDiag(int fd);

// The allowPeer check of the daemon's HTTP server: the peer belongs to this
// process's effective user (netlink first, the /proc tables otherwise).
bool peerIsSameUser(int fd);

}  // namespace orvane::net
