/*
 * Turns board clicks and review notices into the command lines typed into the orchestrator's chat,
 * and parses the `kind:handle` token that names that chat's pane. slashCommand validates the
 * request through plainCommand, then passes the line through forChat, which adapts "/orvane-"
 * commands for a codex chat; reviewCommand builds its line on its own.
 */
#include "core/orchestrator.h"

#include <fmt/format.h>

#include "backlog/ids.h"
#include "base/strings.h"

namespace orvane::core {
namespace {
// The task id is checked before the kind, so every action needs a valid one; only dispatch also
// needs and checks an agent id. Notify leaves the switch and reaches the error below.
Result<std::string> plainCommand(const BoardActionRequest& r) {
  if (r.taskID.empty()) return fail("board action: taskID required");
  if (!backlog::isValidTaskID(r.taskID)) {
    return fail(fmt::format("board action: invalid task id {}", quote(r.taskID)));
  }
  switch (r.kind) {
    case ActionKind::Approve:
      return fmt::format("/orvane-approve {}", r.taskID);
    case ActionKind::Discard:
      return fmt::format("/orvane-discard {}", r.taskID);
    case ActionKind::Dispatch:
      if (r.agentID.empty()) return fail("board action: agentID required for dispatch");
      if (!backlog::isValidAgentID(r.agentID)) {
        return fail(fmt::format("board action: invalid agent id {}", quote(r.agentID)));
      }
      return fmt::format("/orvane-dispatch {} {}", r.taskID, r.agentID);
    case ActionKind::Notify:
      break;
  }
  // A review notice is the daemon's own text (reviewCommand), never a click.
  return fail("board action: a review notice is not a board action");
}

}  // namespace

// Only the first colon splits, so further colons stay in the handle; "tmux", ":x" and "tmux:"
// fail, and the returned host's chat is left empty.
Result<OrchestratorHost> parseOrchestrator(std::string_view token) {
  token = trimSpace(token);
  if (token.empty()) return OrchestratorHost{};
  auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon == token.size() - 1) {
    return fail(fmt::format("orchestrator: invalid token {}, want `kind:handle`", quote(token)));
  }
  std::string_view kind = token.substr(0, colon);
  if (kind != "cmux" && kind != "tmux" && kind != "zellij") {
    return fail(fmt::format("orchestrator: unknown kind {} (want cmux|tmux|zellij)", quote(kind)));
  }
  return OrchestratorHost{std::string(kind), std::string(token.substr(colon + 1))};
}

// substr(1) drops only the leading slash: "/orvane-review ab12cd" becomes "$orvane-review ab12cd".
std::string forChat(std::string_view command, std::string_view chat) {
  if (chat == "codex" && command.starts_with("/orvane-")) {
    // fmt, not "$" + std::string: GCC 12 at -O3 warns wrongly about the latter.
    return fmt::format("${}", command.substr(1));
  }
  return std::string(command);
}

// Returns the plain slash form; this function does not pass it through forChat.
Result<std::string> reviewCommand(const std::string& taskID) {
  if (!backlog::isValidTaskID(taskID))
    return fail(fmt::format("review: invalid task id {}", quote(taskID)));
  return fmt::format("/orvane-review {}", taskID);
}

// An error from plainCommand is returned as it is, without forChat being applied.
Result<std::string> slashCommand(const BoardActionRequest& r, std::string_view chat) {
  auto command = plainCommand(r);
  if (!command) return command;
  return forChat(*command, chat);
}

}  // namespace orvane::core
