/*
 * Finds the kernel's record of the socket at the other end of one of our TCP connections, to learn
 * which user holds it, and finds which user holds a listening port. peerEntry first asks the
 * kernel over a NETLINK_SOCK_DIAG socket for the socket whose source and destination are our two
 * ends swapped. If that finds nothing or fails, it scans the text of /proc/net/tcp or tcp6 for the
 * same swapped pair. Both paths produce a SocketEntry (uid, TCP state, inode) or nothing.
 * checkClient turns the entry into a PeerOwner verdict with a reason text, and listenerUid scans
 * the same tables for a listening socket on addresses that would block binding a port.
 */
#include "net/peer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"

namespace orvane::net {
namespace {

struct Endpoint {
  unsigned char addr[16] = {};  // the address bytes as the kernel holds them
  size_t len = 0;
  // In host byte order, converted with ntohs.
  uint16_t port = 0;
};

// Only IPv4 and IPv6 give an endpoint; any other family gives none, which callers treat as no
// entry.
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
  // The whole field must be hex: an empty field or one with trailing characters fails.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as a
// host-order integer, then the port.
bool matches(std::string_view field, const Endpoint& e) {
  auto colon = field.find(':');
  // The colon must come right after 8 hex digits per 32-bit word (8 digits for IPv4, 32 for IPv6),
  // so an address of the other family never matches.
  if (colon == std::string_view::npos || colon != e.len * 2) return false;
  for (size_t w = 0; w < e.len / 4; ++w) {
    uint32_t word = 0;
    if (!parseHex32(field.substr(w * 8, 8), word)) return false;
    // Parsing a word as an integer and comparing its in-memory bytes gives back the kernel's
    // bytes. On a little-endian machine "0100007F" parses to 0x0100007F, stored as 7f 00 00 01,
    // which are the network-order bytes of 127.0.0.1.
    if (std::memcmp(&word, e.addr + w * 4, 4) != 0) return false;
  }
  uint32_t port = 0;
  // The port is a plain hex number, compared with the host-order port produced by ntohs.
  return parseHex32(field.substr(colon + 1), port) && port == e.port;
}

// Splits on runs of spaces and drops empty fields, because the table pads its columns with spaces.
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

// One line of /proc/net/tcp{,6}: "sl local remote st queues timer
// retransmits uid timeout inode ...".
struct ProcLine {
  std::string_view local, remote;
  SocketEntry entry;
};

std::optional<ProcLine> parseLine(std::string_view line) {
  auto f = fields(line);
  // Fields up to index 9 are read, so a line with fewer than 10 fields is skipped, as is any line
  // whose state field is not hex.
  if (f.size() < 10) return std::nullopt;
  ProcLine out{.local = f[1], .remote = f[2]};
  uint32_t state = 0;
  if (!parseHex32(f[3], state)) return std::nullopt;
  out.entry.state = static_cast<int>(state);
  // uid and inode are decimal, unlike the hex state and addresses.
  auto uid = std::from_chars(f[7].data(), f[7].data() + f[7].size(), out.entry.uid);
  auto inode = std::from_chars(f[9].data(), f[9].data() + f[9].size(), out.entry.inode);
  if (uid.ec != std::errc() || inode.ec != std::errc()) return std::nullopt;
  return out;
}

struct Ends {
  sockaddr_storage local{}, remote{};
};

// Both ends of a connected socket; none when it is no longer connected.
Result<std::optional<Ends>> endsOf(int fd) {
  Ends e;
  socklen_t ll = sizeof e.local, rl = sizeof e.remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &ll) != 0) {
    return fail(errors::lastErrno());
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.remote), &rl) != 0) {
    // Our socket is no longer connected, so there is no peer; this is reported as no entry rather
    // than as an error.
    if (errno == ENOTCONN) return std::optional<Ends>();
    return fail(errors::lastErrno());
  }
  return std::optional<Ends>(e);
}

// A netlink error reply: ENOENT means no such socket, anything else that
// the kernel could not answer.
Result<std::optional<SocketEntry>> diagError(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail(Error::fromErrno(EPROTO));
  const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
  if (err->error == -ENOENT) return std::optional<SocketEntry>();
  // A zero or positive error code, which cannot be read as an errno, becomes EPROTO.
  return fail(Error::fromErrno(err->error < 0 ? -err->error : EPROTO));
}

}  // namespace

Result<std::optional<SocketEntry>> peerEntryFromProc(int fd, const std::string& procNet) {
  auto ends = endsOf(fd);
  if (!ends) return fail(ends.error().wrap("socket table"));
  if (!*ends) return std::optional<SocketEntry>();
  auto us = endpointOf((*ends)->local);
  auto them = endpointOf((*ends)->remote);
  // Neither end can be matched against a TCP table unless it is IPv4 or IPv6.
  if (!us || !them) return std::optional<SocketEntry>();
  // IPv4 ends are looked up in tcp and IPv6 ends in tcp6, chosen by our local address.
  auto table = files::readFile(procNet + (us->len == 4 ? "/tcp" : "/tcp6"));
  if (!table) return fail(table.error().wrap("socket table"));
  // The peer's own socket: its local end is our remote end and vice versa.
  // A socket some process holds wins over a stale record of the same pair.
  std::optional<SocketEntry> found;
  for (auto line : splitView(*table, '\n')) {
    auto l = parseLine(line);
    if (!l || !matches(l->local, *them) || !matches(l->remote, *us)) continue;
    // Otherwise the first matching line is kept; a later one replaces it only when the first has
    // inode 0 and the later one does not.
    if (!found || (found->inode == 0 && l->entry.inode != 0)) found = l->entry;
  }
  return found;
}

Result<std::optional<SocketEntry>> peerEntryByDiag(int fd) {
  auto ends = endsOf(fd);
  if (!ends) return fail(ends.error().wrap("socket diagnostics"));
  if (!*ends) return std::optional<SocketEntry>();
  const auto& local = (*ends)->local;
  const auto& remote = (*ends)->remote;
  // One request cannot name ends of two different families.
  if (local.ss_family != remote.ss_family) return std::optional<SocketEntry>();
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return fail(errors::lastErrno().wrap("socket diagnostics"));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the single socket named by id rather than listing them
  // all.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted, so a peer that is closing is still reported; isHeldClient judges
  // the state later.
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is our peer, its destination us.
  auto& id = msg.req.id;
  // With no cookie, the kernel matches on addresses and ports alone.
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto* us = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* them = reinterpret_cast<const sockaddr_in*>(&remote);
    // Ports are copied from the sockaddr still in network byte order.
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
    return std::optional<SocketEntry>();
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
    return fail(errors::lastErrno().wrap("socket diagnostics"));
  }
  alignas(nlmsghdr) char buf[8192];
  // At most four reads. A read interrupted by EINTR uses up one of them, and running out of reads
  // ends in EPROTO.
  for (int i = 0; i < 4; ++i) {
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errors::lastErrno().wrap("socket diagnostics"));
    // The socket returned no data, so the loop ends and the call reports EPROTO.
    if (n == 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto r = diagError(h);
        if (!r) return fail(r.error().wrap("socket diagnostics"));
        return r;
      }
      // DONE with no socket record before it means no socket matched.
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<SocketEntry>();
      // Other message types are skipped; the first socket record is the answer.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return std::optional<SocketEntry>(SocketEntry{.uid = static_cast<uid_t>(diag->idiag_uid),
                                                    .state = diag->idiag_state,
                                                    .inode = diag->idiag_inode});
    }
  }
  return fail(Error::fromErrno(EPROTO).wrap("socket diagnostics"));
}

Result<std::optional<SocketEntry>> peerEntry(int fd) {
  auto diag = peerEntryByDiag(fd);
  // An entry found by netlink is used; only no entry or an error leads on to /proc.
  if (diag && *diag) return diag;
  auto proc = peerEntryFromProc(fd);
  if (proc && *proc) return proc;
  // Neither found one: the netlink answer when it gave one, which is the
  // more exact; an error only when neither could be asked.
  if (diag) return diag;
  return proc;
}

bool isHeldClient(const SocketEntry& e) {
  // inode 0 marks a record no process holds. A client counts as holding the connection when it is
  // established or has sent its FIN and is waiting.
  return e.inode != 0 &&
         (e.state == kTcpEstablished || e.state == kTcpFinWait1 || e.state == kTcpFinWait2);
}

// An accepted server-side socket must still be established and held by a process.
bool isAcceptedServer(const SocketEntry& e) { return e.inode != 0 && e.state == kTcpEstablished; }

PeerCheck checkClient(int fd) {
  auto entry = peerEntry(fd);
  // Unknown is returned only when neither lookup could be made; the error text is the reason.
  if (!entry) return {PeerOwner::Unknown, entry.error().message()};
  if (!*entry) return {PeerOwner::OtherUser, "no socket entry"};
  const SocketEntry& e = **entry;
  if (!isHeldClient(e)) {
    return {PeerOwner::OtherUser, fmt::format("socket not connected (state {}, inode {}, uid {})",
                                              e.state, e.inode, e.uid)};
  }
  // Compared with our effective uid; any other user counts as OtherUser.
  if (e.uid != ::geteuid()) return {PeerOwner::OtherUser, fmt::format("uid {}", e.uid)};
  return {PeerOwner::SameUser, ""};
}

std::optional<uid_t> listenerUid(int family, int port, const std::string& procNet) {
  // The addresses whose listener keeps ours from being bound, with the
  // table each is listed in.
  struct Candidate {
    const char* table;
    Endpoint at;
  };
  std::vector<Candidate> candidates;
  auto add = [&](const char* table, int fam, const char* text) {
    Endpoint e;
    e.port = static_cast<uint16_t>(port);
    e.len = fam == AF_INET ? 4 : 16;
    // inet_pton writes the address in network byte order, the same layout endpointOf copies from a
    // sockaddr.
    if (::inet_pton(fam, text, e.addr) == 1) candidates.push_back({table, e});
  };
  if (family == AF_INET) {
    add("/tcp", AF_INET, "127.0.0.1");
    add("/tcp", AF_INET, "0.0.0.0");
    // A dual-stack IPv6 socket holds the IPv4 addresses too.
    add("/tcp6", AF_INET6, "::");
    // An IPv6 socket bound to the IPv4-mapped loopback address is listed in tcp6.
    add("/tcp6", AF_INET6, "::ffff:127.0.0.1");
  } else {
    add("/tcp6", AF_INET6, "::1");
    add("/tcp6", AF_INET6, "::");
  }
  for (const auto& c : candidates) {
    auto table = files::readFile(procNet + c.table);
    // A table that cannot be read is skipped, and the remaining candidates are still checked.
    if (!table) continue;
    for (auto line : splitView(*table, '\n')) {
      auto l = parseLine(line);
      if (l && l->entry.state == kTcpListen && matches(l->local, c.at)) return l->entry.uid;
    }
  }
  // None when no candidate table lists a listener on the port, including when no table could be
  // read.
  return std::nullopt;
}

}  // namespace orvane::net
