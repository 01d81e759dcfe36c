/*
 * Encodes and decodes the orchestrator reply and the project-slug reply by hand over
 * nlohmann::json. Encoding appends members in a fixed order through appendMember, which decides on
 * a comma from what is already written. Decoding parses the body, then reads each known member
 * through optionalMember, so absent or null members keep their defaults and a wrong type fails
 * with the key's name.
 */
#include "net/wire_orchestrator.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "net/json.h"
#include "net/json_out.h"

namespace orvane::net {
namespace {

// A member that may be absent or null; a value of another type is an error.
template <class T>
Result<std::optional<T>> optionalMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // An explicit null is treated exactly like a missing key.
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return fail(fmt::format("\"{}\" is not a boolean", key));
  } else {
    if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
  }
  return std::optional<T>(it->get<T>());
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // Before the first member, out holds only "{", so a size of 1 means no comma is needed. With
  // alive unset, the object starts as {"canDispatch":….
  if (out.size() > 1) out.push_back(',');
  json::appendKey(out, key);
  json::appendString(out, value);
}

void appendMember(std::string& out, std::string_view key, bool value) {
  if (out.size() > 1) out.push_back(',');
  json::appendKey(out, key);
  out += value ? "true" : "false";
}

}  // namespace

std::string encodeOrchestrator(const OrchestratorState& state) {
  std::string out = "{";
  // The calls run in sorted key order, and the golden samples compare these bytes, so moving one
  // changes the output.
  if (state.alive) appendMember(out, "alive", *state.alive);
  appendMember(out, "canDispatch", state.canDispatch);
  if (!state.chatEnv.empty()) appendMember(out, "chatEnv", state.chatEnv);
  appendMember(out, "handle", state.handle);
  appendMember(out, "kind", state.kind);
  out.push_back('}');
  return out;
}

Result<OrchestratorState> decodeOrchestrator(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  OrchestratorState state;
  // A null body gives the all-default state, with canDispatch false and alive unknown.
  if (doc->is_null()) return state;
  if (!doc->is_object()) return fail(fmt::format("want a JSON object, got {}", doc->type_name()));
  for (auto [key, field] : {std::pair{"kind", &state.kind}, std::pair{"handle", &state.handle},
                            std::pair{"chatEnv", &state.chatEnv}}) {
    auto value = optionalMember<std::string>(*doc, key);
    if (!value) return fail(value.error());
    // Only a present string overwrites the field. The loop returns at the first mistyped key, in
    // the order kind, handle, chatEnv.
    if (*value) *field = std::move(**value);
  }
  auto alive = optionalMember<bool>(*doc, "alive");
  if (!alive) return fail(alive.error());
  state.alive = *alive;
  auto canDispatch = optionalMember<bool>(*doc, "canDispatch");
  if (!canDispatch) return fail(canDispatch.error());
  // Absent collapses to false here, whereas alive keeps its absence as nullopt.
  state.canDispatch = canDispatch->value_or(false);
  return state;
}

std::string encodeProjectSlug(std::string_view slug) {
  // The reply already holds "ok":true, so appendMember sees size > 1 and puts a comma before
  // "slug".
  std::string out = "{\"ok\":true";
  appendMember(out, "slug", slug);
  out.push_back('}');
  return out;
}

Result<std::string> decodeProjectSlug(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(fmt::format("want a JSON object, got {}", doc->type_name()));
  auto slug = optionalMember<std::string>(*doc, "slug");
  if (!slug) return fail(slug.error());
  // An absent slug and an empty string get the same error.
  if (!*slug || (*slug)->empty()) return fail("no slug in the reply");
  return std::move(**slug);
}

}  // namespace orvane::net
