/*
 * Decodes the daemon's JSON replies about the chat: the leased action queue, the orchestrator
 * state and a project's slug. Action kinds map to and from their wire names through one four-entry
 * table that is scanned linearly. The decoders differ in leniency: actions read members of the
 * wrong type as empty strings, while orchestrator and slug members of the wrong type are errors. A
 * null body yields an empty result for actions and for the orchestrator, but an error for the
 * slug.
 */
#include "net/wire.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <utility>

#include "base/strings.h"
#include "net/json.h"

namespace orvane::net {
namespace {

constexpr std::array<std::pair<ActionKind, std::string_view>, 4> kKindNames = {{
    {ActionKind::Dispatch, "dispatch"},
    {ActionKind::Approve, "approve"},
    {ActionKind::Discard, "discard"},
    {ActionKind::Notify, "notify"},
}};

// An absent member, or one of any other type, reads as the empty string.
std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member that may be absent or null; a value of another type is an error.
template <class T>
Result<std::optional<T>> optionalMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  // Only bool and string are told apart: any other T is checked as a string.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return fail(fmt::format("\"{}\" is not a boolean", key));
  } else {
    if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
  }
  return std::optional<T>(it->get<T>());
}

}  // namespace

std::string_view actionKindName(ActionKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // Reached only for a value outside the table.
  return "";
}

std::optional<ActionKind> parseActionKind(std::string_view name) {
  for (const auto& [k, text] : kKindNames) {
    if (text == name) return k;
  }
  return std::nullopt;
}

Result<std::vector<QueuedAction>> decodeActions(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  std::vector<QueuedAction> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return fail("not a JSON array");
  for (const auto& a : *doc) {
    if (!a.is_object()) return fail("an action is not a JSON object");
    const std::string kindName = stringMember(a, "kind");
    auto kind = parseActionKind(kindName);
    // A missing or non-string kind reads as empty and is reported as an unknown kind.
    if (!kind) return fail(fmt::format("unknown action kind {}", quote(kindName)));
    QueuedAction act{.id = stringMember(a, "id"),
                     .kind = *kind,
                     .taskID = stringMember(a, "taskId"),
                     .agentID = stringMember(a, "agentId"),
                     .message = stringMember(a, "message"),
                     .orchestratorKind = stringMember(a, "orchestratorKind"),
                     .orchestratorHandle = stringMember(a, "orchestratorHandle")};
    // A non-integer attempts member is ignored, and the count stays 0.
    if (auto it = a.find("attempts"); it != a.end() && it->is_number_integer()) {
      act.attempts = it->get<int>();
    }
    out.push_back(std::move(act));
  }
  return out;
}

Result<OrchestratorState> decodeOrchestrator(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  OrchestratorState state;
  if (doc->is_null()) return state;
  if (!doc->is_object()) return fail(fmt::format("want a JSON object, got {}", doc->type_name()));
  // The pointers let one loop fill the three string fields; a field whose member is absent or null
  // keeps its empty default.
  for (auto [key, field] : {std::pair{"kind", &state.kind}, std::pair{"handle", &state.handle},
                            std::pair{"chatEnv", &state.chatEnv}}) {
    auto value = optionalMember<std::string>(*doc, key);
    if (!value) return fail(value.error());
    if (*value) *field = std::move(**value);
  }
  auto alive = optionalMember<bool>(*doc, "alive");
  if (!alive) return fail(alive.error());
  // alive keeps the optional, so an absent member stays distinguishable from false; canDispatch
  // collapses it to false.
  state.alive = *alive;
  auto canDispatch = optionalMember<bool>(*doc, "canDispatch");
  if (!canDispatch) return fail(canDispatch.error());
  state.canDispatch = canDispatch->value_or(false);
  return state;
}

Result<std::string> decodeProjectSlug(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  // Unlike the other decoders, a null body is not an object here and fails.
  if (!doc->is_object()) return fail(fmt::format("want a JSON object, got {}", doc->type_name()));
  auto slug = optionalMember<std::string>(*doc, "slug");
  if (!slug) return fail(slug.error());
  if (!*slug || (*slug)->empty()) return fail("no slug in the reply");
  return std::move(**slug);
}

}  // namespace orvane::net
