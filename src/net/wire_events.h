// The events of a project's stream (GET /api/<slug>/events) beside the board
// snapshot itself (wire_snapshot.h, the unnamed event): the error of a board
// action that failed in the chat, and a review notice the router could not
// type (a queued action, wire_actions.h). The daemon encodes them and every
// client decodes them here. Values; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::net {

// The event names; the snapshot's event has none.
inline constexpr std::string_view kActionErrorEvent = "action-error";
inline constexpr std::string_view kNotifyStuckEvent = "notify-stuck";

// A board action the chat's command reported as failed (POST action-result).
// Its kind is the command's own word for it, passed on as sent.
struct ActionError {
  std::string taskId;
  std::string kind;
  bool ok = false;
  std::string error;
  bool operator==(const ActionError&) const = default;
};

// {"taskId","kind","ok"} and "error" when not empty, in that order.
std::string encodeActionError(const ActionError& error);
// Lenient as the snapshot's decoder is (wire_snapshot.h).
Result<ActionError> decodeActionError(std::string_view json);

}  // namespace orvane::net
