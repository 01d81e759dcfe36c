#include "net/peer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "net/client_transport.h"
#include "support/test_loopback.h"
#include "support/test_support.h"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;

// A listening socket on 127.0.0.1, with TCP_DEFER_ACCEPT when asked: the
// kernel then holds each connection back until its first byte arrives.
struct Listener {
  UniqueFd fd;
  int port = 0;
  explicit Listener(bool defer = false) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (defer) {
      int seconds = 30;
      EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds), 0);
    }
    sockaddr_in sa = orvane::testing::loopbackAddress(0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  UniqueFd accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

std::string hexOf(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

transport::tcp::endpoint endpointOf(int port) {
  return {boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)};
}

// The entry of the other end as the kernel's tables list it: only a socket
// some process holds counts, and for a server only once it has accepted
// the connection.
TEST(Peer, EntriesCountOnlyWhenHeldAndConnected) {
  Listener l;
  UniqueFd client(orvane::testing::connectLoopback(l.port));
  UniqueFd accepted = l.accept();
  ASSERT_TRUE(client && accepted);
  sockaddr_in clientEnd{}, serverEnd{};
  socklen_t len = sizeof clientEnd;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&clientEnd), &len), 0);
  ASSERT_EQ(::getpeername(client.get(), reinterpret_cast<sockaddr*>(&serverEnd), &len), 0);
  // The client's socket seen from the server's side, under fixture tables.
  auto line = [&](std::string_view state, int uid, int inode) {
    return fmt::format("   1: {} {} {} 0:0 0:0 0  {} 0 {}\n", hexOf(clientEnd), hexOf(serverEnd),
                       state, uid, inode);
  };
  struct Case {
    std::string what, table;
    std::optional<SocketEntry> entry;
    bool heldClient, acceptedServer;
  } cases[] = {
      {"established and held", line("01", 1234, 77), SocketEntry{1234, 1, 77}, true, true},
      {"held back by TCP_DEFER_ACCEPT", line("03", 0, 0), SocketEntry{0, 3, 0}, false, false},
      {"queued, not accepted yet", line("01", 1234, 0), SocketEntry{1234, 1, 0}, false, false},
      {"half-closed after its request", line("05", 1234, 9), SocketEntry{1234, 5, 9}, true, false},
      {"a stale record and the live one", line("06", 0, 0) + line("01", 1234, 77),
       SocketEntry{1234, 1, 77}, true, true},
      {"listed nowhere", "", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir procNet;
    procNet.write("tcp", "  sl  local_address rem_address   st ...\n" +
                             fmt::format("   0: {} {} 01 0:0 0:0 0  4242 0 5\n", hexOf(serverEnd),
                                         hexOf(clientEnd)) +
                             c.table);
    auto entry = peerEntryFromProc(accepted.get(), procNet.path());
    ASSERT_TRUE(entry) << entry.error().message();
    ASSERT_EQ(entry->has_value(), c.entry.has_value());
    if (!c.entry) continue;
    EXPECT_EQ((*entry)->uid, c.entry->uid);
    EXPECT_EQ((*entry)->state, c.entry->state);
    EXPECT_EQ((*entry)->inode, c.entry->inode);
    EXPECT_EQ(isHeldClient(**entry), c.heldClient);
    EXPECT_EQ(isAcceptedServer(**entry), c.acceptedServer);
  }
  TempDir empty;
  auto missing = peerEntryFromProc(accepted.get(), empty.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::isNotExist(missing.error())) << missing.error().message();
}

// A stranger's server with TCP_DEFER_ACCEPT: until it accepts, netlink
// reports the connection as root's, with no inode. The client does not
// believe that; it waits for the accept, and refuses when none comes.
TEST(Peer, AServerIsBelievedOnlyOnceItHasAccepted) {
  Listener deferred(true);
  UniqueFd client(orvane::testing::connectLoopback(deferred.port));
  ASSERT_TRUE(client);
  auto byDiag = peerEntryByDiag(client.get());
  ASSERT_TRUE(byDiag && *byDiag) << (byDiag ? "no entry" : byDiag.error().message());
  EXPECT_EQ((*byDiag)->state, kTcpSynRecv);
  EXPECT_EQ((*byDiag)->inode, 0u);
  auto fromProc = peerEntryFromProc(client.get());
  ASSERT_TRUE(fromProc && *fromProc);
  EXPECT_EQ((*fromProc)->inode, 0u);

  const std::string dial = fmt::format("127.0.0.1:{}", deferred.port);
  auto start = std::chrono::steady_clock::now();
  auto refused = transport::requireSameUserServer(client.get(), endpointOf(deferred.port), dial,
                                                  std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "dial tcp " + dial + ": cannot tell who runs the server: it did not accept the connection");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // Once the first byte is in, the server accepts; now it is its owner's.
  ASSERT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
  UniqueFd accepted = deferred.accept();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(transport::requireSameUserServer(client.get(), endpointOf(deferred.port), dial));
  auto entry = peerEntry(client.get());
  ASSERT_TRUE(entry && *entry);
  EXPECT_TRUE(isAcceptedServer(**entry));
  EXPECT_EQ((*entry)->uid, ::geteuid());
}

// An ordinary server that accepts a moment later is waited for.
TEST(Peer, AServerThatAcceptsSoonIsWaitedFor) {
  Listener l;
  UniqueFd client(orvane::testing::connectLoopback(l.port));
  ASSERT_TRUE(client);
  UniqueFd accepted;
  std::jthread later([&] {
    std::this_thread::sleep_for(100ms);
    accepted = l.accept();
  });
  auto same = transport::requireSameUserServer(client.get(), endpointOf(l.port),
                                               fmt::format("127.0.0.1:{}", l.port));
  EXPECT_TRUE(same) << same.error().message();
}

// Out of descriptors, the lookup cannot be made: the answer is "unknown",
// which the daemon turns into a 503, never "another user".
TEST(Peer, ALookupWithoutDescriptorsIsUnknownNotAStranger) {
  Listener l;
  UniqueFd client(orvane::testing::connectLoopback(l.port));
  UniqueFd accepted = l.accept();
  ASSERT_TRUE(client && accepted);
  ASSERT_EQ(checkClient(accepted.get()).owner, PeerOwner::SameUser);

  // A failed lookup once while descriptors are plenty: the sanitizers'
  // type check of the error it drops needs a pipe the first time it meets a
  // type, and would report a false fault with none left.
  EXPECT_EQ(checkClient(-1).owner, PeerOwner::Unknown);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken: a limit there
  // leaves none to open.
  UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe.get());
  probe.reset();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  PeerCheck check = checkClient(accepted.get());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(check.owner, PeerOwner::Unknown);
  EXPECT_EQ(check.detail, "socket table: too many open files");
}

// Who holds a loopback port: a listener on that address or the wildcard,
// in the real tables and in fixture ones.
TEST(Peer, ListenerUidNamesWhoHoldsThePort) {
  Listener l;
  EXPECT_EQ(listenerUid(AF_INET, l.port), std::optional<uid_t>(::geteuid()));
  EXPECT_EQ(listenerUid(AF_INET6, l.port), std::nullopt);

  TempDir procNet;
  const std::string head = "  sl  local_address remote_address st ...\n";
  procNet.write("tcp", head + "   0: 0100007F:1B9F 00000000:0000 0A 0:0 0:0 0 1000 0 11\n");
  procNet.write("tcp6", head +
                            // ::1 port 7071, 65534, listening; :: port 7072, 42; ::1 port 7073,
                            // established only.
                            "   0: 00000000000000000000000001000000:1B9F "
                            "00000000000000000000000000000000:0000 0A 0:0 0:0 0 65534 0 12\n"
                            "   1: 00000000000000000000000000000000:1BA0 "
                            "00000000000000000000000000000000:0000 0A 0:0 0:0 0 42 0 13\n"
                            "   2: 00000000000000000000000001000000:1BA1 "
                            "00000000000000000000000001000000:9000 01 0:0 0:0 0 7 0 14\n");
  EXPECT_EQ(listenerUid(AF_INET, 7071, procNet.path()), std::optional<uid_t>(1000));
  EXPECT_EQ(listenerUid(AF_INET6, 7071, procNet.path()), std::optional<uid_t>(65534));
  EXPECT_EQ(listenerUid(AF_INET6, 7072, procNet.path()), std::optional<uid_t>(42));
  EXPECT_EQ(listenerUid(AF_INET, 7072, procNet.path()), std::optional<uid_t>(42));  // dual stack
  EXPECT_EQ(listenerUid(AF_INET6, 7073, procNet.path()), std::nullopt);
}

}  // namespace
}  // namespace orvane::net
