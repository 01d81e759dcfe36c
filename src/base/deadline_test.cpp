#include "base/deadline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace orvane::deadline {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, TimeLeftNeverNegativeAndFitsPoll) {
  EXPECT_EQ(left(Clock::now() - 5s), 0ms);
  EXPECT_EQ(pollMs(Clock::now() - 5s), 0);
  EXPECT_GT(pollMs(after(10s)), 9000);
  EXPECT_LE(pollMs(after(10s)), 10000);
  // Far deadlines are capped instead of wrapping into a negative timeout,
  // which poll(2) would take as "forever".
  EXPECT_GT(pollMs(Clock::time_point::max()), 0);
  EXPECT_LT(pollMs(Clock::time_point::max()), INT_MAX);
}

TEST(Deadline, PollUntilReportsReadyOrTimeUp) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pollfd fd{p[0], POLLIN, 0};
  auto start = Clock::now();
  EXPECT_EQ(pollUntil({&fd, 1}, after(30ms)), 0);
  EXPECT_GE(Clock::now() - start, 30ms);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_EQ(pollUntil({&fd, 1}, after(5s)), 1);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace orvane::deadline
