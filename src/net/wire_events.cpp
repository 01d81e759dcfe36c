/*
 * Encodes an action error as JSON with a fixed key order, and decodes it with the shared lenient
 * wire reader, where absent or null members keep their defaults.
 */
#include "net/wire_events.h"

#include "net/json_out.h"
#include "net/wire_reader.h"

namespace orvane::net {

std::string encodeActionError(const ActionError& e) {
  std::string frame = "{\"taskId\":";
  json::appendString(frame, e.taskId);
  frame += ",\"kind\":";
  json::appendString(frame, e.kind);
  frame += e.ok ? ",\"ok\":true" : ",\"ok\":false";
  // An empty error is left out, and the decoder reads its absence back as empty, so the round trip
  // is exact.
  if (!e.error.empty()) {
    frame += ",\"error\":";
    json::appendString(frame, e.error);
  }
  frame += "}";
  return frame;
}

Result<ActionError> decodeActionError(std::string_view text) {
  return wire::decodeObject<ActionError>(text, "ActionError", [](wire::Reader& r, ActionError& a) {
    r.text("taskId", a.taskId);
    r.text("kind", a.kind);
    r.boolean("ok", a.ok);
    r.text("error", a.error);
  });
}

}  // namespace orvane::net
