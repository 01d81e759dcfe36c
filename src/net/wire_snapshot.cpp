#include "net/wire_snapshot.h"

#include <fmt/format.h>

#include "net/json_out.h"
#include "net/wire_reader.h"

namespace orvane::net {
namespace {

using wire::Json;
using wire::Reader;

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

void appendTask(std::string& out, const Task& t) {
  using json::appendKey;
  using json::appendString;
  out += "{";
  appendKey(out, "id");
  appendString(out, t.id);
  out += ",\"title\":";
  appendString(out, t.title);
  out += ",\"description\":";
  appendString(out, t.description);
  out += ",\"status\":";
  appendString(out, t.status);
  out += ",\"list\":";
  appendString(out, t.list);
  out += ",\"priority\":";
  appendString(out, t.priority);
  if (!t.commitHash.empty()) {
    out += ",\"commitHash\":";
    appendString(out, t.commitHash);
  }
  if (!t.agent.empty()) {
    out += ",\"agent\":";
    appendString(out, t.agent);
  }
  if (!t.branch.empty()) {
    out += ",\"branch\":";
    appendString(out, t.branch);
  }
  out += ",\"tags\":[";
  for (size_t i = 0; i < t.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendString(out, t.tags[i]);
  }
  out += "],\"rawLine\":";
  appendString(out, t.rawLine);
  out += fmt::format(",\"lineNumber\":{}}}", t.lineNumber);
}

void appendList(std::string& out, const List& list) {
  using json::appendString;
  out.push_back('{');
  if (!list.id.empty()) {
    out += "\"id\":";
    appendString(out, list.id);
    out.push_back(',');
  }
  out += "\"name\":";
  appendString(out, list.name);
  if (!list.instructions.empty()) {
    out += ",\"instructions\":";
    appendString(out, list.instructions);
  }
  out += ",\"tasks\":[";
  for (size_t ti = 0; ti < list.tasks.size(); ++ti) {
    if (ti > 0) out.push_back(',');
    appendTask(out, list.tasks[ti]);
  }
  out += "]}";
}

}  // namespace

std::string encodeSnapshotHead(const Snapshot& s) {
  using json::appendString;
  std::string out;
  out.reserve(256 + static_cast<size_t>(s.totalCount) * 256);
  out += "{\"lists\":[";
  for (size_t li = 0; li < s.lists.size(); ++li) {
    if (li > 0) out.push_back(',');
    appendList(out, s.lists[li]);
  }
  out += "],\"agents\":[";
  for (size_t i = 0; i < s.agents.size(); ++i) {
    const auto& a = s.agents[i];
    if (i > 0) out.push_back(',');
    out += "{\"id\":";
    appendString(out, a.id);
    out += ",\"label\":";
    appendString(out, a.label);
    out += ",\"command\":";
    appendString(out, a.command);
    out.push_back('}');
  }
  out += fmt::format("],\"completedCount\":{},\"totalCount\":{}", s.completedCount, s.totalCount);
  if (!s.runner.empty()) {
    out += ",\"runner\":";
    appendString(out, s.runner);
  }
  out += ",\"filename\":";
  appendString(out, s.filename);
  return out;
}

std::string finishSnapshot(const std::string& head, const std::string& branch, bool canDispatch) {
  std::string out;
  out.reserve(head.size() + branch.size() + 40);
  out += head;
  if (!branch.empty()) {
    out += ",\"branch\":";
    json::appendString(out, branch);
  }
  out += canDispatch ? ",\"canDispatch\":true}" : ",\"canDispatch\":false}";
  return out;
}

std::string encodeSnapshot(const Snapshot& snapshot) {
  return finishSnapshot(encodeSnapshotHead(snapshot), snapshot.branch, snapshot.canDispatch);
}

Result<Snapshot> decodeSnapshot(std::string_view text) {
  auto j = wire::parseObject(text);
  if (!j) return fail(j.error());
  Snapshot s;
  if (j->is_null()) return s;
  Reader r(*j, "Snapshot");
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
  if (r.error()) return fail(*r.error());
  return s;
}

}  // namespace orvane::net
