// The orchestrator's pane (the developer's chat) as `kind:handle`, and the
// slash commands that board clicks become when typed into it.
#pragma once

#include <string>
#include <string_view>

#include "base/action_kind.h"
#include "base/error.h"

namespace orvane::core {

struct OrchestratorHost {
  std::string kind;    // cmux, tmux or zellij
  std::string handle;  // the pane in that multiplexer
  // The chat runtime in the pane ("claude-code", "codex", …; empty when not
  // known): it decides how a command is typed there.
  std::string chat;
  [[nodiscard]] bool empty() const { return kind.empty() || handle.empty(); }
  // "kind:handle", or "" for an empty host.
  [[nodiscard]] std::string str() const { return empty() ? "" : kind + ":" + handle; }
};

// "tmux:main" → {tmux, main}; "cmux:workspace:7" → {cmux, workspace:7};
// blank → an empty host.
Result<OrchestratorHost> parseOrchestrator(std::string_view token);

struct BoardActionRequest {
  ActionKind kind = ActionKind::Dispatch;  // approve, discard or dispatch
  std::string taskID;
  std::string agentID;  // dispatch only
};

// "/orvane-approve <id>", "/orvane-discard <id>", "/orvane-dispatch <id> <agent>";
// with "$" in place of "/" for a Codex chat, which has no user slash commands
// and invokes a skill as $name.
Result<std::string> slashCommand(const BoardActionRequest& request, std::string_view chat = {});

// "/orvane-review <id>", the one notice the daemon queues for the chat.
Result<std::string> reviewCommand(const std::string& taskID);

// A command as typed into `chat`: "/orvane-…" becomes "$orvane-…" in Codex;
// anything else stays as it is.
std::string forChat(std::string_view command, std::string_view chat);

}  // namespace orvane::core
