// Review detection: a task that reaches review in the backlog is announced
// to the router once (a `/orvane-review` notification in the action queue),
// and its notification is dropped when it leaves review. It runs on every
// poll and every change notification of the project.
#include "base/strings.h"
#include "core/orchestrator.h"
#include "server/server.h"

namespace orvane::server {

void Server::enqueuePendingReviews(ProjectState& state) {
  if (state.orchestrator().empty()) return;
  auto parsed = state.backlog.load(state.scope.core->deps().mainRepo);
  if (!parsed) return;
  // Only work orvane has something of (a record, a worktree, a branch) is
  // announced: the starter backlog's examples are in review too, and a
  // review command for them could only fail.
  const core::Project& engine = *state.scope.core;
  // Read through the cache: this runs on every poll, and git only when the
  // refs changed.
  core::TaskBranchIndex branches(
      [&] { return state.backlog.taskBranches(engine.deps().mainRepo); });
  std::lock_guard lock(state.reviewMu);
  for (const auto& list : (*parsed)->file.lists) {
    if (!isListOwnedByProject(state, list.id)) continue;
    for (const auto& task : list.tasks) {
      std::string status(backlog::toString(task.status));
      std::string& previous = state.lastSeenStatus[task.id];
      bool& delivered = state.reviewDelivered[task.id];
      if (task.status == backlog::Status::Review) {
        if (previous != "review") delivered = false;
        previous = "review";
        auto command = core::reviewCommand(task.id);
        if (!delivered && command && engine.hasTaskFootprint(task, branches) &&
            state.queue.tryEnqueueReviewIfNeeded(task.id, *command)) {
          delivered = true;
        }
      } else {
        if (previous == "review") state.queue.dropPendingForTask(task.id);
        previous = status;
        delivered = false;
      }
    }
  }
}

}  // namespace orvane::server
