// Who is on the other end of a loopback connection. On a machine shared by
// several users every one of them can reach 127.0.0.1, and a board click
// ends up typed into the developer's chat, so the daemon serves only its own
// user, and its clients believe only a server of their own user. The
// kernel's socket tables (netlink sock_diag, /proc/net/tcp and tcp6) record
// the owner of each socket, which works for every client without any change
// to the wire protocol. Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace orvane::net {

// TCP states as the kernel numbers them.
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpSynRecv = 3;
inline constexpr int kTcpFinWait1 = 4;
inline constexpr int kTcpFinWait2 = 5;
inline constexpr int kTcpListen = 10;

// The kernel's entry for one TCP socket.
struct SocketEntry {
  uid_t uid = 0;
  int state = 0;
  // 0: no process holds the socket. A connection the server has not
  // accepted yet has none, and its uid is not its owner's: netlink reports
  // 0 (root) for a handshake held back by TCP_DEFER_ACCEPT.
  uint64_t inode = 0;
};

// The entry of the socket at the other end of the connected socket `fd`:
// none when the kernel lists no such socket; an error, its errno kept, when
// the kernel could not be asked (out of descriptors or memory).
// From the /proc tables under `procNet` (tests point it at fixture files).
Result<std::optional<SocketEntry>> peerEntryFromProc(int fd,
                                                     const std::string& procNet = "/proc/net");
// From netlink sock_diag, which looks the one socket up.
Result<std::optional<SocketEntry>> peerEntryByDiag(int fd);
// Netlink first; the /proc tables when netlink cannot answer.
Result<std::optional<SocketEntry>> peerEntry(int fd);

// A client's socket as the daemon counts it: held by a process, connected
// (a client may half-close once it has sent its request).
bool isHeldClient(const SocketEntry& e);
// A server's socket as its client counts it: accepted by the server and
// established.
bool isAcceptedServer(const SocketEntry& e);

enum class PeerOwner { SameUser, OtherUser, Unknown };
struct PeerCheck {
  PeerOwner owner = PeerOwner::Unknown;
  // Why, for the log, when not SameUser: "uid 65534", "no socket entry",
  // "socket table: too many open files".
  std::string detail;
};

// The daemon's check of a client connection: its user's own, another's, or
// Unknown when the lookup itself failed (no descriptor or memory left),
// which is no reason to call the user a stranger.
PeerCheck checkClient(int fd);

// The uid of a socket listening on `port` whose address keeps the loopback
// address of `family` (AF_INET: 127.0.0.1, AF_INET6: ::1) from being bound:
// that address or the wildcard. None when none is listed.
std::optional<uid_t> listenerUid(int family, int port, const std::string& procNet = "/proc/net");

}  // namespace orvane::net
