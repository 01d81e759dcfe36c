/*
 * Keeps ActionQueue's three stages in vectors guarded by a single mutex. enqueue and
 * tryEnqueueReviewIfNeeded add to pending and fire every registered Wake. lease first sends
 * expired leases and confirmations back to pending, then hands out everything pending.
 * awaitReviewAck moves a leased action to awaiting, and reviewAck or dropPendingForTask remove
 * actions. readyAt tells a held poll when to lease next, and close fires the wakes so that held
 * polls return.
 */
#include "server/queue.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvane::server {

std::string newActionID() {
  unsigned char bytes[8];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for: EINTR is retried and short
  // reads continue from where they stopped, while an error or a zero-byte read aborts.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("orvane: random source failed; stopping the daemon\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string id;
  id.reserve(16);
  // Each byte becomes two lowercase hex digits (0x0a gives "0a"), so 8 bytes make 16 characters.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

bool ActionQueue::enqueue(QueuedAction action) {
  // The id is drawn before the lock is taken, so getrandom never runs under the mutex.
  if (action.id.empty()) action.id = newActionID();
  std::lock_guard lock(mu_);
  if (fullLocked()) return false;
  pending_.push_back(std::move(action));
  signalLocked();
  return true;
}

bool ActionQueue::fullLocked() const {
  // The cap counts every stage, so leased and awaiting actions keep taking room until they are
  // acknowledged or dropped.
  return pending_.size() + leased_.size() + awaiting_.size() >= kMaxActions;
}

void ActionQueue::signalLocked() const {
  for (const Trigger* t : wakes_) t->fire();
}

void ActionQueue::expireLocked(QueuedAction action, std::vector<QueuedAction>& stuck) {
  // Only notifies count attempts; any other kind goes back to pending on every expiry. A notify's
  // first expiry raises its attempts to 1 and requeues it; its second raises them to 2 and returns
  // it in stuck instead.
  if (action.kind == ActionKind::Notify) {
    ++action.attempts;
    if (action.attempts >= 2) {
      stuck.push_back(std::move(action));
      return;
    }
  }
  pending_.push_back(std::move(action));
}

ActionQueue::Lease ActionQueue::lease(Clock::time_point now, std::chrono::milliseconds timeout) {
  Lease out;
  std::lock_guard lock(mu_);
  std::vector<Leased> keptLeases;
  for (auto& l : leased_) {
    // A lease taken at t is kept while now − t is below timeout and expires when it reaches
    // timeout.
    if (now - l.leasedAt < timeout) {
      keptLeases.push_back(std::move(l));
    } else {
      expireLocked(std::move(l.action), out.stuck);
    }
  }
  leased_ = std::move(keptLeases);
  std::vector<Awaiting> keptAwaiting;
  for (auto& a : awaiting_) {
    // A confirmation expires at its deadline itself.
    if (now < a.deadline) {
      keptAwaiting.push_back(std::move(a));
    } else {
      expireLocked(std::move(a.action), out.stuck);
    }
  }
  awaiting_ = std::move(keptAwaiting);
  for (auto& p : pending_) {
    // The caller receives copies while the originals move into leased_, stamped with now, so
    // actions that just expired above are delivered again in this same call.
    out.deliver.push_back(p);
    leased_.push_back({std::move(p), now});
  }
  pending_.clear();
  return out;
}

bool ActionQueue::awaitReviewAck(const std::string& id, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(leased_.begin(), leased_.end(),
                         [&](const Leased& l) { return l.action.id == id; });
  // False when the id is no longer leased, for example because its lease expired back to pending
  // or its task was dropped.
  if (it == leased_.end()) return false;
  awaiting_.push_back({std::move(it->action), deadline});
  leased_.erase(it);
  return true;
}

int ActionQueue::reviewAck(const std::string& taskID, ActionKind kind) {
  std::lock_guard lock(mu_);
  // Every matching entry is removed, so duplicates are all counted in the result.
  return static_cast<int>(std::erase_if(awaiting_, [&](const Awaiting& a) {
    return a.action.taskID == taskID && a.action.kind == kind;
  }));
}

bool ActionQueue::hasInFlightNotifyLocked(const std::string& taskID) const {
  auto match = [&](const QueuedAction& a) {
    return a.kind == ActionKind::Notify && a.taskID == taskID;
  };
  return std::any_of(pending_.begin(), pending_.end(), match) ||
         std::any_of(leased_.begin(), leased_.end(),
                     [&](const Leased& l) { return match(l.action); }) ||
         std::any_of(awaiting_.begin(), awaiting_.end(),
                     [&](const Awaiting& a) { return match(a.action); });
}

bool ActionQueue::tryEnqueueReviewIfNeeded(const std::string& taskID, const std::string& message) {
  if (taskID.empty()) return false;
  std::lock_guard lock(mu_);
  // The check covers all three stages, so a task has at most one notify in the queue at a time.
  if (hasInFlightNotifyLocked(taskID) || fullLocked()) return false;
  pending_.push_back(
      {.id = newActionID(), .kind = ActionKind::Notify, .taskID = taskID, .message = message});
  signalLocked();
  return true;
}

void ActionQueue::dropPendingForTask(const std::string& taskID) {
  if (taskID.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const QueuedAction& a) { return a.taskID == taskID; });
  // Leased and awaiting entries go too, so a later ack or review ack for the task finds nothing.
  std::erase_if(leased_, [&](const Leased& l) { return l.action.taskID == taskID; });
  std::erase_if(awaiting_, [&](const Awaiting& a) { return a.action.taskID == taskID; });
}

ActionQueue::Counts ActionQueue::counts() const {
  std::lock_guard lock(mu_);
  return {pending_.size(), leased_.size(), awaiting_.size()};
}

std::unique_ptr<ActionQueue::Wake> ActionQueue::wake() {
  std::unique_ptr<Wake> w(new Wake(*this));
  // The trigger is registered only after its eventfd exists; on a queue already closed it fires at
  // once, so a poll made after close still returns.
  if (!w->trigger_.valid()) return nullptr;
  std::lock_guard lock(mu_);
  wakes_.insert(&w->trigger_);
  if (closed_) signalLocked();
  return w;
}

ActionQueue::Wake::~Wake() {
  // Removing the trigger under the queue's mutex means signalLocked never fires a destroyed
  // trigger; it also needs the queue itself still alive.
  std::lock_guard lock(queue_.mu_);
  queue_.wakes_.erase(&trigger_);
}

std::optional<Clock::time_point> ActionQueue::readyAt(std::chrono::milliseconds timeout) const {
  std::lock_guard lock(mu_);
  // Anything pending is ready now, so leases and confirmations need not be looked at.
  if (!pending_.empty()) return Clock::now();
  std::optional<Clock::time_point> first;
  auto consider = [&](Clock::time_point t) {
    if (!first || t < *first) first = t;
  };
  // The earliest of all lease expiries and confirmation deadlines; none when both stages are
  // empty.
  for (const auto& l : leased_) consider(l.leasedAt + timeout);
  for (const auto& a : awaiting_) consider(a.deadline);
  return first;
}

void ActionQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  signalLocked();
}

bool ActionQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace orvane::server
