#include "tui/connection.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orvane::tui {
namespace {

TEST(Connection, EndedStreamSendsTheEmptyFrameCancelledOneDoesNot) {
  std::atomic<int> started = 0, cancelled = 0;
  Connection conn([&](std::stop_token stop, FrameChannel& frames) {
    // The first stream stays open until cancelled; the second ends.
    const bool first = ++started == 1;
    frames.send(Frame{.snapshot = std::make_shared<const Snapshot>()}, stop);
    if (first) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      ++cancelled;
    }
    return Error("EOF");
  });
  EXPECT_EQ(conn.frames(), nullptr);
  conn.start();
  auto first = conn.frames();
  ASSERT_TRUE(first->receive({})->snapshot);

  conn.start();  // cancels and waits for the first stream
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(first->size(), 0u);  // no end-of-stream frame for a cancelled stream
  auto second = conn.frames();
  EXPECT_NE(second, first);
  ASSERT_TRUE(second->receive({})->snapshot);
  auto end = second->receive({});
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->snapshot || end->actionError);
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace orvane::tui
