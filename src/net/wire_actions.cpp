/*
 * Encodes queued board actions to JSON and decodes them back, using one table of kind names in
 * both directions. The encoder leaves out empty optional strings and a zero attempts count. The
 * decoder reads an absent member back as exactly that default, so the omissions do not change the
 * action it rebuilds.
 */
#include "net/wire_actions.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/strings.h"
#include "net/json.h"
#include "net/json_out.h"

namespace orvane::net {
namespace {

constexpr std::array<std::pair<ActionKind, std::string_view>, 4> kKindNames = {{
    {ActionKind::Dispatch, "dispatch"},
    {ActionKind::Approve, "approve"},
    {ActionKind::Discard, "discard"},
    {ActionKind::Notify, "notify"},
}};

std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view actionKindName(ActionKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "";
}

std::optional<ActionKind> parseActionKind(std::string_view name) {
  for (const auto& [k, text] : kKindNames) {
    if (text == name) return k;
  }
  return std::nullopt;
}

std::string encodeAction(const QueuedAction& a) {
  std::string out = "{";
  auto field = [&](std::string_view key, std::string_view value, bool always) {
    if (value.empty() && !always) return;
    // A size above 1 means a member already follows the opening brace and needs a separator.
    if (out.size() > 1) out.push_back(',');
    json::appendKey(out, key);
    json::appendString(out, value);
  };
  field("id", a.id, false);
  // kind and taskId are written even when empty, so every object has at least these two keys.
  field("kind", actionKindName(a.kind), true);
  field("taskId", a.taskID, true);
  field("agentId", a.agentID, false);
  field("message", a.message, false);
  field("orchestratorKind", a.orchestratorKind, false);
  field("orchestratorHandle", a.orchestratorHandle, false);
  // The leading comma is safe because kind always comes before it; e.g. a notify with taskId "t1",
  // no id and attempts 2 carries only kind, taskId and attempts.
  if (a.attempts != 0) out += fmt::format(",\"attempts\":{}", a.attempts);
  out.push_back('}');
  return out;
}

std::string encodeActions(const std::vector<QueuedAction>& actions) {
  std::string out = "[";
  for (size_t i = 0; i < actions.size(); ++i) {
    // Commas go only between elements.
    if (i > 0) out.push_back(',');
    out += encodeAction(actions[i]);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<QueuedAction>> decodeActions(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  std::vector<QueuedAction> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return fail("not a JSON array");
  for (const auto& a : *doc) {
    if (!a.is_object()) return fail("an action is not a JSON object");
    // A missing kind reads as empty and fails as an unknown kind.
    const std::string kindName = stringMember(a, "kind");
    auto kind = parseActionKind(kindName);
    if (!kind) return fail(fmt::format("unknown action kind {}", quote(kindName)));
    QueuedAction act{.id = stringMember(a, "id"),
                     .kind = *kind,
                     .taskID = stringMember(a, "taskId"),
                     .agentID = stringMember(a, "agentId"),
                     .message = stringMember(a, "message"),
                     .orchestratorKind = stringMember(a, "orchestratorKind"),
                     .orchestratorHandle = stringMember(a, "orchestratorHandle")};
    // Only an integer attempts is read; anything else leaves 0, the same as the encoder's
    // omission.
    if (auto it = a.find("attempts"); it != a.end() && it->is_number_integer()) {
      act.attempts = it->get<int>();
    }
    out.push_back(std::move(act));
  }
  return out;
}

}  // namespace orvane::net
