#include "core/orchestrator.h"

#include <fmt/format.h>

#include "backlog/ids.h"
#include "base/strings.h"

namespace orvane::core {
namespace {
bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

Result<std::string> plainCommand(const BoardActionRequest& r) {
  if (r.taskID.empty()) return fail("board action: taskID required");
  if (!isValidTaskID(r.taskID)) {
    return fail(fmt::format("board action: invalid task id {}", quote(r.taskID)));
  }
  if (r.kind == "approve") return fmt::format("/orvane-approve {}", r.taskID);
  if (r.kind == "discard") return fmt::format("/orvane-discard {}", r.taskID);
  if (r.kind == "dispatch") {
    if (r.agentID.empty()) return fail("board action: agentID required for dispatch");
    if (!isValidAgentID(r.agentID)) {
      return fail(fmt::format("board action: invalid agent id {}", quote(r.agentID)));
    }
    return fmt::format("/orvane-dispatch {} {}", r.taskID, r.agentID);
  }
  return fail(fmt::format("board action: unknown kind {}", quote(r.kind)));
}

}  // namespace

bool isValidTaskID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

bool isValidAgentID(std::string_view id) { return backlog::isValidAgentID(id); }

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

std::string forChat(std::string_view command, std::string_view chat) {
  if (chat == "codex" && command.starts_with("/orvane-")) {
    // fmt, not "$" + std::string: GCC 12 at -O3 warns wrongly about the latter.
    return fmt::format("${}", command.substr(1));
  }
  return std::string(command);
}

Result<std::string> reviewCommand(const std::string& taskID) {
  if (!isValidTaskID(taskID)) return fail(fmt::format("review: invalid task id {}", quote(taskID)));
  return fmt::format("/orvane-review {}", taskID);
}

Result<std::string> slashCommand(const BoardActionRequest& r, std::string_view chat) {
  auto command = plainCommand(r);
  if (!command) return command;
  return forChat(*command, chat);
}

}  // namespace orvane::core
