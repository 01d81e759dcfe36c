// The queued board actions a router leases from GET /api/<slug>/actions (and
// a notify that could not be typed, on the event stream as "notify-stuck").
// The daemon encodes them and every client decodes them here, so both sides
// read one format. Values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/action_kind.h"
#include "base/error.h"

namespace orvane::net {

// What a queued action asks the chat to run; on the wire its lower-case name.
using ::orvane::ActionKind;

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

// The JSON object: keys id, kind, taskId, agentId, message,
// orchestratorKind, orchestratorHandle, attempts in that order; empty texts
// (but kind and taskId) and zero attempts left out.
std::string encodeAction(const QueuedAction& action);
// A JSON array of actions ("[]" when empty).
std::string encodeActions(const std::vector<QueuedAction>& actions);

// The reply of GET /api/<slug>/actions: a JSON array of action objects (null:
// none). Unknown members are ignored and string members of another type read
// as empty; an action of an unknown kind is an error.
Result<std::vector<QueuedAction>> decodeActions(std::string_view body);

}  // namespace orvane::net
