// What the daemon and its clients say to each other about the chat: the
// queued board actions a router leases, and the orchestrator reply (the
// chat's pane, whether its router is alive). The daemon encodes them
// (server/queue.cpp, server/api_board.cpp); every client decodes them here,
// so all read one reply the same way. Values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::net {

// What a queued action asks the chat to run; on the wire its lower-case name.
enum class ActionKind { Dispatch, Approve, Discard, Notify };

// "dispatch", "approve", "discard", "notify".
std::string_view actionKindName(ActionKind kind);
// The kind named `name`; none for any other text.
std::optional<ActionKind> parseActionKind(std::string_view name);

struct QueuedAction {
  std::string id;  // 16 lowercase hex characters
  ActionKind kind = ActionKind::Dispatch;
  std::string taskID;
  std::string agentID;  // dispatch only
  std::string message;  // notify only
  std::string orchestratorKind;
  std::string orchestratorHandle;
  int attempts = 0;  // expired deliveries of a notify
  bool operator==(const QueuedAction&) const = default;
};

// The reply of GET /api/<slug>/actions: a JSON array of action objects (null:
// none). Unknown members are ignored and string members of another type read
// as empty; an action of an unknown kind is an error.
Result<std::vector<QueuedAction>> decodeActions(std::string_view body);

// The reply of GET /api/<slug>/orchestrator.
struct OrchestratorState {
  std::string kind;     // the chat pane's multiplexer, empty when none is known
  std::string handle;   // the pane in it
  std::string chatEnv;  // the chat runtime when it matters how to type into it
  // A router polled lately; none when the reply does not say.
  std::optional<bool> alive;
  bool canDispatch = false;
};

// A JSON object (null: nothing known); absent or null members keep their
// zero value, members of the wrong type are errors, unknown ones are ignored.
Result<OrchestratorState> decodeOrchestrator(std::string_view body);

// The reply of GET /api/projects?mainRepo=…: the slug the repository is
// registered under ({"slug": text}); a missing or empty slug is an error.
Result<std::string> decodeProjectSlug(std::string_view body);

}  // namespace orvane::net
