// A project's queue of board clicks and review notifications on their way to
// the chat. An action is pending until a router leases it, leased until the
// router acknowledges typing it, and then awaits the command's own
// confirmation; an action whose lease or confirmation runs out is delivered
// again, and a review notification at most twice.
// A router may hold its poll open until there is something to deliver: it
// waits on a Wake, which every new action (and closing the queue) signals.
// Thread-safety: every operation takes the queue's mutex for its whole run
// and waits for nothing else under it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/trigger.h"
#include "net/wire_actions.h"

namespace orvane::server {

using Clock = std::chrono::steady_clock;

// The action as routers read it is the wire type of the daemon's clients.
using net::ActionKind;
using net::QueuedAction;

// 8 random bytes as 16 hex characters. The random source failing is fatal:
// without it, ids could collide and acknowledgements reach the wrong action.
std::string newActionID();

class ActionQueue {
 public:
  // Actions held at once, in every stage together: clicks from a board no
  // router drains are refused beyond it instead of growing the daemon.
  static constexpr size_t kMaxActions = 1000;

  // Gives the action an id when it has none, and queues it; false when the
  // queue already holds kMaxActions.
  bool enqueue(QueuedAction action);

  struct Lease {
    std::vector<QueuedAction> deliver;
    std::vector<QueuedAction> stuck;  // notifies dropped after their second expiry
  };
  // Returns expired leases and confirmations to pending (notifies count an
  // attempt), then leases everything pending at `now`.
  Lease lease(Clock::time_point now, std::chrono::milliseconds timeout);

  // Moves the leased action `id` to awaiting confirmation until `deadline`.
  bool awaitReviewAck(const std::string& id, Clock::time_point deadline);
  // Removes awaiting actions of this task and kind; how many.
  int reviewAck(const std::string& taskID, ActionKind kind);
  // Queues a notify unless one for the task is anywhere in the queue (or
  // the queue is full).
  bool tryEnqueueReviewIfNeeded(const std::string& taskID, const std::string& message);
  // Removes every action of the task from every stage.
  void dropPendingForTask(const std::string& taskID);

  struct Counts {
    size_t pending = 0, leased = 0, awaiting = 0;
  };
  [[nodiscard]] Counts counts() const;

  // A held poll's wake-up call: fd() turns readable when an
  // action is queued or the queue is closed after it was made. It stops
  // being signalled when destroyed; it must not outlive its queue.
  class Wake {
   public:
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    [[nodiscard]] int fd() const { return trigger_.fd(); }
    // Consumes the signals so far.
    void drain() const { trigger_.drain(); }

   private:
    friend class ActionQueue;
    explicit Wake(ActionQueue& queue) : queue_(queue) {}
    ActionQueue& queue_;
    Trigger trigger_;
  };
  // Error: the eventfd could not be made.
  [[nodiscard]] std::unique_ptr<Wake> wake();
  // When a lease would first deliver something: a time not after now while
  // actions are pending, else the earliest expiry of a lease (`timeout`
  // after it) or of a confirmation; none while nothing is queued.
  [[nodiscard]] std::optional<Clock::time_point> readyAt(std::chrono::milliseconds timeout) const;
  // Releases every held poll, now and later (the project or server is
  // going away). The queue itself keeps working.
  void close();
  [[nodiscard]] bool closed() const;

 private:
  void signalLocked() const;

  struct Leased {
    QueuedAction action;
    Clock::time_point leasedAt;
  };
  struct Awaiting {
    QueuedAction action;
    Clock::time_point deadline;
  };
  bool hasInFlightNotifyLocked(const std::string& taskID) const;
  bool fullLocked() const;
  void expireLocked(QueuedAction action, std::vector<QueuedAction>& stuck);

  mutable std::mutex mu_;
  std::vector<QueuedAction> pending_;
  std::vector<Leased> leased_;
  std::vector<Awaiting> awaiting_;
  std::set<const Trigger*> wakes_;  // the held polls' wake-ups
  bool closed_ = false;
};

}  // namespace orvane::server
