// What the daemon says about a project's chat: the orchestrator reply (the
// chat's pane, its runtime, whether its router is alive) and the slug under
// which a repository is registered. The daemon encodes them and every client
// decodes them here. Values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::net {

// The reply of GET /api/<slug>/orchestrator.
struct OrchestratorState {
  std::string kind;     // the chat pane's multiplexer, empty when none is known
  std::string handle;   // the pane in it
  std::string chatEnv;  // the chat runtime when it matters how to type into it
  // A router polled lately; none when the reply does not say.
  std::optional<bool> alive;
  bool canDispatch = false;
  bool operator==(const OrchestratorState&) const = default;
};

// A JSON object with its keys in sorted order: "alive" when known,
// "canDispatch", "chatEnv" only when not empty (chats that take slash
// commands leave it out, as older clients expect), "handle", "kind".
std::string encodeOrchestrator(const OrchestratorState& state);
// A JSON object (null: nothing known); absent or null members keep their
// zero value, members of the wrong type are errors, unknown ones are ignored.
Result<OrchestratorState> decodeOrchestrator(std::string_view body);

// The reply of GET /api/projects?mainRepo=…: {"ok":true,"slug":…}.
std::string encodeProjectSlug(std::string_view slug);
// The slug the repository is registered under; a missing or empty slug is
// an error.
Result<std::string> decodeProjectSlug(std::string_view body);

}  // namespace orvane::net
