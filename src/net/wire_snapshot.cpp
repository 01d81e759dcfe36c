/*
 * Encodes the board snapshot by appending JSON text in a fixed member order, and decodes it with
 * the shared wire Reader. Decoding nests: decodeObjects gives each list or agent element its own
 * Reader and passes its first error up to the parent. Each list reads its tasks the same way
 * through fillTask. encodeSnapshotHead stops open after filename, and finishSnapshot adds branch
 * and canDispatch and closes the object.
 */
#include "net/wire_snapshot.h"

#include <fmt/format.h>

#include "net/json_out.h"
#include "net/wire_reader.h"

namespace orvane::net {
namespace {

using wire::Json;
using wire::Reader;

// A null element becomes a default entry, so positions stay aligned. A non-object element stops
// the read with an error that names the element's type.
template <class T, class Fill>
void decodeObjects(Reader& parent, const char* key, std::string_view what, std::vector<T>& into,
                   Fill fill) {
  parent.array(key, [&](const Json& element) {
    T value;
    if (element.is_null()) {
      into.push_back(std::move(value));
      return;
    }
    if (!element.is_object()) {
      parent.fail(fmt::format("json: cannot unmarshal {} into {} of type object",
                              element.type_name(), what));
      return;
    }
    Reader r(element, what);
    fill(r, value);
    // adopt keeps only the parent's first error, and the parent's array loop checks it before each
    // element, so decoding ends at the first bad element.
    parent.adopt(r.error());
    into.push_back(std::move(value));
  });
}

void fillTask(Reader& r, Task& t) {
  r.text("id", t.id);
  r.text("title", t.title);
  r.text("description", t.description);
  r.text("status", t.status);
  r.text("list", t.list);
  r.text("priority", t.priority);
  r.text("commitHash", t.commitHash);
  r.text("agent", t.agent);
  r.text("branch", t.branch);
  r.array("tags", [&](const Json& tag) {
    // A null tag is kept as an empty string instead of being dropped.
    if (!tag.is_string() && !tag.is_null()) {
      r.fail(fmt::format("json: cannot unmarshal {} into field Task.tags of type string",
                         tag.type_name()));
      return;
    }
    t.tags.push_back(tag.is_string() ? tag.get<std::string>() : "");
  });
  r.text("rawLine", t.rawLine);
  r.integer("lineNumber", t.lineNumber);
}

// `,"key":"value"`.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // The leading comma is always written, so this may only follow a member that is already there.
  // That is why appendTask writes "id" itself first.
  out.push_back(',');
  json::appendKey(out, key);
  json::appendString(out, value);
}

// The same, left out when the value is empty.
void appendNonEmpty(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) appendMember(out, key, value);
}

// `[` the items, each written by `each`, separated by commas `]`.
template <class T, class Each>
void appendArray(std::string& out, const std::vector<T>& items, Each each) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    each(out, items[i]);
  }
  out.push_back(']');
}

void appendTask(std::string& out, const Task& t) {
  out += "{\"id\":";
  json::appendString(out, t.id);
  appendMember(out, "title", t.title);
  appendMember(out, "description", t.description);
  appendMember(out, "status", t.status);
  appendMember(out, "list", t.list);
  appendMember(out, "priority", t.priority);
  appendNonEmpty(out, "commitHash", t.commitHash);
  appendNonEmpty(out, "agent", t.agent);
  appendNonEmpty(out, "branch", t.branch);
  out += ",\"tags\":";
  appendArray(out, t.tags,
              [](std::string& o, const std::string& tag) { json::appendString(o, tag); });
  appendMember(out, "rawLine", t.rawLine);
  // The doubled brace in the format string writes one literal brace, which closes the task object.
  out += fmt::format(",\"lineNumber\":{}}}", t.lineNumber);
}

void appendList(std::string& out, const List& list) {
  out.push_back('{');
  // The id is optional, so its own trailing comma is written here, which keeps "name" as the first
  // unconditional member.
  if (!list.id.empty()) {
    out += "\"id\":";
    json::appendString(out, list.id);
    out.push_back(',');
  }
  out += "\"name\":";
  json::appendString(out, list.name);
  appendNonEmpty(out, "instructions", list.instructions);
  out += ",\"tasks\":";
  appendArray(out, list.tasks, appendTask);
  out.push_back('}');
}

void appendAgent(std::string& out, const Agent& a) {
  out += "{\"id\":";
  json::appendString(out, a.id);
  appendMember(out, "label", a.label);
  appendMember(out, "command", a.command);
  out.push_back('}');
}

}  // namespace

std::string encodeSnapshotHead(const Snapshot& s) {
  std::string out;
  // This is only a capacity guess of about 256 bytes per task. The output is the same whatever is
  // reserved.
  out.reserve(256 + static_cast<size_t>(s.totalCount) * 256);
  out += "{\"lists\":";
  appendArray(out, s.lists, appendList);
  out += ",\"agents\":";
  appendArray(out, s.agents, appendAgent);
  out += fmt::format(",\"completedCount\":{},\"totalCount\":{}", s.completedCount, s.totalCount);
  appendNonEmpty(out, "runner", s.runner);
  appendMember(out, "filename", s.filename);
  // The object is left open for finishSnapshot.
  return out;
}

std::string finishSnapshot(const std::string& head, const std::string& branch, bool canDispatch) {
  std::string out;
  out.reserve(head.size() + branch.size() + 40);
  out += head;
  appendNonEmpty(out, "branch", branch);
  // canDispatch is always written and always closes the object.
  out += canDispatch ? ",\"canDispatch\":true}" : ",\"canDispatch\":false}";
  return out;
}

std::string encodeSnapshot(const Snapshot& snapshot) {
  return finishSnapshot(encodeSnapshotHead(snapshot), snapshot.branch, snapshot.canDispatch);
}

Result<Snapshot> decodeSnapshot(std::string_view text) {
  // Members are read in declaration order, and only the first mismatch is reported.
  return wire::decodeObject<Snapshot>(text, "Snapshot", [](Reader& r, Snapshot& s) {
    decodeObjects(r, "lists", "List", s.lists, [](Reader& lr, List& l) {
      lr.text("id", l.id);
      lr.text("name", l.name);
      lr.text("instructions", l.instructions);
      decodeObjects(lr, "tasks", "Task", l.tasks, fillTask);
    });
    decodeObjects(r, "agents", "Agent", s.agents, [](Reader& ar, Agent& a) {
      ar.text("id", a.id);
      ar.text("label", a.label);
      ar.text("command", a.command);
    });
    r.integer("completedCount", s.completedCount);
    r.integer("totalCount", s.totalCount);
    r.text("runner", s.runner);
    r.text("filename", s.filename);
    r.text("branch", s.branch);
    r.boolean("canDispatch", s.canDispatch);
  });
}

}  // namespace orvane::net
