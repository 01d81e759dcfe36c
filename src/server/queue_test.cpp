/*
 * Tests for ActionQueue: how actions move through the pending, leased and awaiting stages, how a
 * notify is retried once and then reported stuck, how dropping a task clears it, what ids look
 * like, how concurrent leases split work, the size cap, and the wake-up descriptors a held poll
 * waits on. Most tests pass explicit time points to lease and awaitReviewAck instead of sleeping,
 * so expiry is exact. Counts are always checked as the triple {pending, leased, awaiting}.
 */
#include "server/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
// Lease length passed to every lease call; the step times in StageTransitions are picked around
// it, e.g. an action leased at t0 is due again at t0 + 30s.
constexpr auto kLease = 30s;

// Keeps delivery order, so comparing the result checks both which actions came back and in what
// order.
std::vector<std::string> ids(const std::vector<QueuedAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.id);
  return out;
}

// Table-driven, and all steps share one queue, so each step's expectations depend on every step
// before it. Each step runs its optional action, leases at leaseAt, then checks what was
// delivered, what came back stuck, and the counts.
TEST(ActionQueueTest, StageTransitions) {
  const auto t0 = Clock::now();
  struct Step {
    std::string what;
    std::function<void(ActionQueue&)> act;
    Clock::time_point leaseAt;
    std::vector<std::string> delivered;
    std::vector<std::string> stuck;
    ActionQueue::Counts after;
  };
  // One dispatch "d" and one notify "n" through every stage.
  auto setup = [](ActionQueue& q) {
    q.enqueue({.id = "d", .kind = ActionKind::Dispatch, .taskID = "t1", .agentID = "a"});
    q.enqueue(
        {.id = "n", .kind = ActionKind::Notify, .taskID = "t2", .message = "/orvane-review t2"});
  };
  // Trace: at t0 both are leased until t0+30s. At t0+40s "d" is acked to wait until t0+160s, while
  // "n" has expired and is delivered again, leased until t0+70s. At t0+71s "n" expires a second
  // time and is reported stuck instead. At t0+161s "d" has passed its deadline and is delivered
  // again.
  std::vector<Step> steps = {
      {"lease delivers everything pending", setup, t0, {"d", "n"}, {}, {0, 2, 0}},
      {"nothing is delivered twice within the lease", {}, t0 + 29s, {}, {}, {0, 2, 0}},
      {"ack moves to awaiting",
       [&](ActionQueue& q) { EXPECT_TRUE(q.awaitReviewAck("d", t0 + 40s + 120s)); },
       t0 + 40s,
       {"n"},
       {},
       {0, 1, 1}},
      {"an unknown ack changes nothing",
       [](ActionQueue& q) { EXPECT_FALSE(q.awaitReviewAck("zz", {})); },
       t0 + 41s,
       {},
       {},
       {0, 1, 1}},
      {"a notify expires a second time and is stuck", {}, t0 + 71s, {}, {"n"}, {0, 0, 1}},
      {"awaiting past its deadline comes back", {}, t0 + 161s, {"d"}, {}, {0, 1, 0}},
      {"confirmation only removes awaiting entries",
       [](ActionQueue& q) { EXPECT_EQ(q.reviewAck("t1", ActionKind::Dispatch), 0); },
       t0 + 162s,
       {},
       {},
       {0, 1, 0}},
      {"ack then confirmation retires it",
       [&](ActionQueue& q) {
         EXPECT_TRUE(q.awaitReviewAck("d", t0 + 400s));
         EXPECT_EQ(net::parseActionKind("Dispatch"), std::nullopt);  // exact, case-sensitive
         // Returns how many entries were removed. It is 1 here because "d" was moved back to
         // awaiting just above; the same call two steps earlier found it only leased and removed
         // nothing.
         EXPECT_EQ(q.reviewAck("t1", ActionKind::Dispatch), 1);
       },
       t0 + 163s,
       {},
       {},
       {0, 0, 0}},
  };
  ActionQueue q;
  for (const auto& step : steps) {
    // Tags any failing expectation in this iteration with the step's description.
    SCOPED_TRACE(step.what);
    // Steps with no action only lease and check.
    if (step.act) step.act(q);
    auto lease = q.lease(step.leaseAt, kLease);
    EXPECT_EQ(ids(lease.deliver), step.delivered);
    EXPECT_EQ(ids(lease.stuck), step.stuck);
    auto c = q.counts();
    EXPECT_EQ(c.pending, step.after.pending);
    EXPECT_EQ(c.leased, step.after.leased);
    EXPECT_EQ(c.awaiting, step.after.awaiting);
  }
}

// Only one review notify per task can exist at a time, and an empty task id is refused. The first
// lease reports 0 attempts and the second 1. On the third lease the notify is returned as stuck
// and leaves the queue, which frees the task for a new one.
TEST(ActionQueueTest, NotifyIsRedeliveredOnceWithAnAttempt) {
  ActionQueue q;
  auto t0 = Clock::now();
  ASSERT_TRUE(q.tryEnqueueReviewIfNeeded("t", "/orvane-review t"));
  EXPECT_FALSE(q.tryEnqueueReviewIfNeeded("t", "/orvane-review t"));  // one in flight
  EXPECT_FALSE(q.tryEnqueueReviewIfNeeded("", "x"));
  auto first = q.lease(t0, kLease).deliver;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].attempts, 0);
  // The id is generated, so it is spliced into the expected JSON; the doubled braces are fmt's
  // escape for literal braces.
  EXPECT_EQ(
      net::encodeAction(first[0]),
      fmt::format(R"({{"id":"{}","kind":"notify","taskId":"t","message":"/orvane-review t"}})",
                  first[0].id));
  EXPECT_FALSE(q.tryEnqueueReviewIfNeeded("t", "x"));  // leased still counts
  // Exactly t0 + kLease: an expiry time equal to the lease time already counts as expired.
  auto second = q.lease(t0 + 30s, kLease).deliver;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(second[0].attempts, 1);
  auto third = q.lease(t0 + 60s, kLease);
  EXPECT_TRUE(third.deliver.empty());
  ASSERT_EQ(third.stuck.size(), 1u);
  EXPECT_EQ(third.stuck[0].attempts, 2);
  EXPECT_TRUE(q.tryEnqueueReviewIfNeeded("t", "/orvane-review t"));
}

// Ends with "a" awaiting, "b" leased, "c" pending, plus "d" for another task. Dropping "t" removes
// all three stages, despite the name. Dropping an empty task id must leave "d" alone.
TEST(ActionQueueTest, DroppingATaskClearsEveryStage) {
  ActionQueue q;
  auto t0 = Clock::now();
  q.enqueue({.id = "a", .kind = ActionKind::Approve, .taskID = "t"});
  q.lease(t0, kLease);
  q.awaitReviewAck("a", t0 + 120s);
  q.enqueue({.id = "b", .kind = ActionKind::Discard, .taskID = "t"});
  // "a" is awaiting and is not delivered; only "b" moves to leased.
  q.lease(t0, kLease);
  q.enqueue({.id = "c", .kind = ActionKind::Notify, .taskID = "t"});
  q.enqueue({.id = "d", .kind = ActionKind::Notify, .taskID = "other"});
  q.dropPendingForTask("t");
  q.dropPendingForTask("");
  auto c = q.counts();
  EXPECT_EQ(c.pending + c.leased + c.awaiting, 1u);
  EXPECT_EQ(ids(q.lease(t0, kLease).deliver), std::vector<std::string>{"d"});
}

// newActionID yields 16 lowercase hex characters, with no repeats over 1000 draws. An action
// enqueued with no id is given one of the same form.
TEST(ActionQueueTest, Ids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = newActionID();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  ActionQueue q;
  q.enqueue({.kind = ActionKind::Dispatch, .taskID = "t"});
  auto got = q.lease(Clock::now(), kLease).deliver;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id.size(), 16u);
}

// Two threads lease while the main thread enqueues 900 actions. The union having 900 ids shows
// none was lost, and the sum being 900 shows none was delivered twice. The 30s lease never runs
// out during the test, so nothing is legitimately redelivered.
TEST(ActionQueueTest, TwoRoutersPollingGetDisjointDeliveries) {
  ActionQueue q;
  std::atomic<bool> done{false};
  std::vector<std::string> a, b;
  auto poll = [&](std::vector<std::string>& got) {
    while (!done) {
      for (auto& act : q.lease(Clock::now(), kLease).deliver) got.push_back(act.id);
    }
    // One last lease after done, so actions enqueued after a thread's final loop pass are still
    // collected.
    for (auto& act : q.lease(Clock::now(), kLease).deliver) got.push_back(act.id);
  };
  // std::thread copies its arguments; std::ref makes each thread fill the caller's vector.
  std::thread ta(poll, std::ref(a)), tb(poll, std::ref(b));
  for (int i = 0; i < 900; ++i)
    q.enqueue({.id = std::to_string(i), .kind = ActionKind::Dispatch, .taskID = "t"});
  done = true;
  ta.join();
  tb.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 900u);
  EXPECT_EQ(a.size() + b.size(), 900u);
}

// Clicks from a board that no router drains do not grow the daemon: the
// queue holds at most kMaxActions in all its stages together.
TEST(ActionQueueTest, HoldsAtMostItsCap) {
  ActionQueue q;
  for (size_t i = 0; i < ActionQueue::kMaxActions; ++i) {
    ASSERT_TRUE(q.enqueue({.kind = ActionKind::Approve, .taskID = "t"}));
    // Moves the first 11 actions to leased partway through, showing the cap counts leased entries
    // as well as pending ones.
    if (i == 10) q.lease(Clock::now(), kLease);  // leased ones count too
  }
  // At the cap, both plain enqueues and review notifies are refused.
  EXPECT_FALSE(q.enqueue({.kind = ActionKind::Approve, .taskID = "t"}));
  EXPECT_FALSE(q.tryEnqueueReviewIfNeeded("u", "/orvane-review u"));
  q.lease(Clock::now(), kLease);
  // Clears every stage for "t", so there is room again.
  q.dropPendingForTask("t");
  EXPECT_TRUE(q.enqueue({.kind = ActionKind::Approve, .taskID = "t"}));
}

}  // namespace
}  // namespace orvane::server

namespace orvane::server {
namespace {

// A zero timeout makes poll return at once, so this only reports whether data is waiting now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// What a held poll waits for: a wake-up on every new action and on close,
// and the moment a lease would deliver something.
TEST(ActionQueueTest, WakesAndReadiness) {
  ActionQueue q;
  // An empty queue has no ready time.
  EXPECT_FALSE(q.readyAt(kLease));
  auto wake = q.wake();
  ASSERT_TRUE(wake);
  EXPECT_FALSE(readable(wake->fd()));

  q.enqueue({.kind = ActionKind::Dispatch, .taskID = "t1", .agentID = "a"});
  EXPECT_TRUE(readable(wake->fd()));
  // A pending action makes the queue ready immediately.
  auto ready = q.readyAt(kLease);
  EXPECT_LE(*ready, Clock::now());  // pending: ready now
  wake->drain();
  EXPECT_FALSE(readable(wake->fd()));

  const auto t0 = Clock::now();
  auto leased = q.lease(t0, kLease);
  // Exact equality holds because the lease expiry is stored as t0 + kLease.
  EXPECT_EQ(*q.readyAt(kLease), t0 + kLease);  // when the lease runs out
  ASSERT_TRUE(q.awaitReviewAck(leased.deliver.at(0).id, t0 + 5s));
  // The awaiting deadline t0+5s is earlier than the lease expiry, and readiness follows the
  // earliest time.
  EXPECT_EQ(*q.readyAt(kLease), t0 + 5s);  // when the confirmation runs out

  EXPECT_TRUE(q.tryEnqueueReviewIfNeeded("t2", "/orvane-review t2"));
  EXPECT_TRUE(readable(wake->fd()));
  wake->drain();
  // A refused enqueue must not signal the wake-up.
  EXPECT_FALSE(q.tryEnqueueReviewIfNeeded("t2", "/orvane-review t2"));  // nothing new
  EXPECT_FALSE(readable(wake->fd()));

  // A wake-up made after close is readable at once; a dropped one is not
  // signalled any more.
  auto other = q.wake();
  // Dropping a wake-up before close must not disturb the others.
  other.reset();
  EXPECT_FALSE(q.closed());
  q.close();
  EXPECT_TRUE(q.closed());
  EXPECT_TRUE(readable(wake->fd()));
  EXPECT_TRUE(readable(q.wake()->fd()));
}

}  // namespace
}  // namespace orvane::server
