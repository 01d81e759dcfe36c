#include "base/accept_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_loopback.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

struct Listener {
  UniqueFd fd;
  int port = 0;
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = testing::loopbackAddress(0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd.get(), 64), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
};

template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// The loop running on a thread of its own, as the servers run it.
struct Running {
  AcceptLoop& loop;
  std::future<Result<>> result;
  Running(AcceptLoop& l, UniqueFd listener)
      : loop(l), result(std::async(std::launch::async, [&l, fd = std::move(listener)]() mutable {
          return l.run(std::move(fd));
        })) {}
};

// Each connection gets its own thread and its own descriptor; stop() reaches
// the connections waiting for their peers, and the destructor has joined
// every one of them when it returns.
TEST(AcceptLoop, ServesEachConnectionOnItsThreadAndJoinsThemAll) {
  std::atomic<int> served{0}, ended{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  Listener l;
  auto loop = std::make_unique<AcceptLoop>([&](UniqueFd conn, const Trigger& stop) {
    EXPECT_TRUE(conn);
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    ++served;
    stop.wait(10s);
    ++ended;
  });
  Running run(*loop, std::move(l.fd));
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 5; ++i) clients.emplace_back(testing::connectLoopback(l.port));
  ASSERT_TRUE(eventually([&] { return served == 5; }));
  EXPECT_EQ(loop->active(), 5u);
  EXPECT_EQ(threads.size(), 5u);

  loop->stop();
  ASSERT_EQ(run.result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.result.get());
  loop.reset();
  EXPECT_EQ(ended, 5);
}

// Threads of ended connections are joined while the loop runs: the count
// drops back to zero after a stream of short connections.
TEST(AcceptLoop, CountsOnlyRunningConnections) {
  std::atomic<int> served{0};
  Listener l;
  AcceptLoop loop([&](UniqueFd, const Trigger&) { ++served; });
  Running run(loop, std::move(l.fd));
  for (int i = 0; i < 50; ++i) UniqueFd c(testing::connectLoopback(l.port));
  ASSERT_TRUE(eventually([&] { return served == 50 && loop.active() == 0; }));
  EXPECT_TRUE(loop.waitIdle(0ms));
  loop.stop();
  EXPECT_TRUE(run.result.get());
}

// A connection that ignores the stop bounds nobody's shutdown: waitIdle
// gives up at its grace, and once abandoned the loop can go while the
// connection still runs and finishes later on what it holds.
TEST(AcceptLoop, ShutdownIsBoundedAndAbandonedConnectionsFinishSafely) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  Listener l;
  auto loop = std::make_unique<AcceptLoop>([&, released](UniqueFd conn, const Trigger&) {
    started = true;
    released.wait();
    EXPECT_TRUE(conn);  // still its own descriptor
    finished = true;
  });
  Running run(*loop, std::move(l.fd));
  UniqueFd client(testing::connectLoopback(l.port));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  loop->stop();
  EXPECT_TRUE(run.result.get());
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop->waitIdle(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_EQ(loop->active(), 1u);
  loop->abandonRunning();
  loop.reset();  // returns at once
  EXPECT_FALSE(finished);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

// One loop serves several listeners; beyond its cap a connection is handed
// to the overflow at once, on the loop's thread, and never served.
TEST(AcceptLoop, ServesSeveralListenersAndTurnsAwayBeyondTheCap) {
  std::atomic<int> served{0}, turnedAway{0};
  Listener a, b;
  AcceptLoop loop(
      [&](UniqueFd, const Trigger& stop) {
        ++served;
        stop.wait(10s);
      },
      {.maxConnections = 2, .overflow = [&](UniqueFd conn) {
         EXPECT_TRUE(conn);
         ++turnedAway;
       }});
  std::vector<UniqueFd> listeners;
  listeners.push_back(std::move(a.fd));
  listeners.push_back(std::move(b.fd));
  auto result = std::async(std::launch::async, [&, fds = std::move(listeners)]() mutable {
    return loop.run(std::move(fds));
  });
  UniqueFd first(testing::connectLoopback(a.port)), second(testing::connectLoopback(b.port));
  ASSERT_TRUE(eventually([&] { return served == 2; }));
  UniqueFd third(testing::connectLoopback(b.port)), fourth(testing::connectLoopback(a.port));
  ASSERT_TRUE(eventually([&] { return turnedAway == 2; }));
  EXPECT_EQ(served, 2);
  EXPECT_EQ(loop.active(), 2u);
  loop.stop();
  EXPECT_TRUE(result.get());
}

TEST(AcceptLoop, AStoppedLoopAcceptsNothing) {
  std::atomic<int> served{0};
  Listener l;
  AcceptLoop loop([&](UniqueFd, const Trigger&) { ++served; });
  loop.stop();
  EXPECT_TRUE(loop.run(std::move(l.fd)));
  EXPECT_EQ(served, 0);
}

TEST(Trigger, FiresUntilDrained) {
  Trigger t;
  ASSERT_TRUE(t.valid());
  EXPECT_FALSE(t.fired());
  EXPECT_FALSE(t.wait(20ms));
  t.fire();
  t.fire();
  EXPECT_TRUE(t.fired());
  EXPECT_TRUE(t.wait(0ms));  // stays fired for every waiter
  t.drain();                 // both firings at once
  EXPECT_FALSE(t.fired());
  std::jthread later([&] {
    std::this_thread::sleep_for(20ms);
    t.fire();
  });
  EXPECT_TRUE(t.wait(5s));
}

}  // namespace
}  // namespace orvane
