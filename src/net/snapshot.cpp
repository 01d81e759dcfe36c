/*
 * Decodes the daemon's board JSON into Snapshot and ActionError values. The text is first made
 * valid UTF-8 and then parsed, and a top-level null yields the zero-valued struct. A Reader walks
 * one JSON object and copies each key into a field when the type matches; its first mismatch is
 * kept and turns every later read into a no-op. decodeObjects runs a child Reader for each array
 * element and folds the child's error into the parent's, so a nested failure becomes the one error
 * of the whole decode.
 */
#include "net/snapshot.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/json.h"

namespace orvane::net {
namespace {

using nlohmann::json;

// The input with every invalid UTF-8 sequence replaced by U+FFFD, so that
// one bad byte in a backlog does not make the whole board undecodable.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes below 0x80 are single-byte characters and are copied as they are.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = nextCodepoint(text, i);
    // A U+FFFD result from bytes other than its own encoding marks an invalid sequence; a U+FFFD
    // already present in the input is copied unchanged.
    if (cp == 0xfffd && text.substr(start, i - start) != "\xef\xbf\xbd") {
      out += "\xef\xbf\xbd";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

class Reader {
 public:
  // `what` names the struct in error messages, e.g. "Snapshot" or "Task".
  Reader(const json& object, std::string_view what) : object_(object), what_(what) {}

  void text(const char* key, std::string& into) {
    const json* v = find(key);
    // An absent or null key leaves the field at the value it already had.
    if (v == nullptr) return;
    if (!v->is_string()) return mismatch(key, "string", *v);
    into = v->get_ref<const std::string&>();
  }
  void integer(const char* key, int& into) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return mismatch(key, "int", *v);
    // Both signs are checked against the int32 range: 3000000000 in completedCount fails with
    // "cannot unmarshal number 3000000000 into field Snapshot.completedCount of type int".
    bool fits = v->is_number_unsigned()
                    ? v->get<uint64_t>() <= INT32_MAX
                    : v->get<int64_t>() >= INT32_MIN && v->get<int64_t>() <= INT32_MAX;
    if (!fits) {
      return fail(fmt::format("json: cannot unmarshal number {} into field {}.{} of type int",
                              v->dump(), what_, key));
    }
    into = static_cast<int>(v->get<int64_t>());
  }
  void boolean(const char* key, bool& into) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return mismatch(key, "bool", *v);
    into = v->get<bool>();
  }
  // Calls `each` for every element of the array at `key`.
  template <class F>
  void array(const char* key, F each) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return mismatch(key, "array", *v);
    for (const auto& element : *v) {
      if (error_) return;
      each(element);
    }
  }
  void fail(std::string message) {
    // Only the first failure is kept.
    if (!error_) error_ = Error(std::move(message));
  }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }
  void adopt(const std::optional<Error>& e) {
    if (e && !error_) error_ = e;
  }

 private:
  const json* find(const char* key) {
    // Once an error is set, every reader method finds nothing, so later keys and array elements
    // are skipped without overwriting that error.
    if (error_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const char* key, const char* want, const json& got) {
    fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", got.type_name(),
                     what_, key, want));
  }

  // A reference: the Reader must not outlive the JSON it reads.
  const json& object_;
  std::string_view what_;
  std::optional<Error> error_;
};

template <class T, class Fill>
void decodeObjects(Reader& parent, const char* key, std::string_view what, std::vector<T>& into,
                   Fill fill) {
  parent.array(key, [&](const json& element) {
    T value;
    // A null element still takes a slot as a zero-valued T, so the indices match the JSON array.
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
    // The element is appended even when its fields failed; the caller drops the whole result once
    // the error is seen.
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
  r.array("tags", [&](const json& tag) {
    // A null tag becomes an empty string; any other non-string is an error.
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

Result<json> parseObject(std::string_view text) {
  auto parsed = parseJson(validUtf8(text));
  if (!parsed) return fail(parsed.error());
  json& j = *parsed;
  // A top-level null passes through so that callers can return their zero value.
  if (!j.is_object() && !j.is_null()) {
    return fail(
        fmt::format("json: cannot unmarshal {} into a value of type object", j.type_name()));
  }
  return std::move(j);
}

}  // namespace

Result<Snapshot> decodeSnapshot(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  Snapshot s;
  if (j->is_null()) return s;
  Reader r(*j, "Snapshot");
  // Each list's tasks get their own Reader, whose error reaches this one through two adopt steps.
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
  // Keys are read in this call order, so the reported error is the first failure in this order,
  // not in the order of the JSON text.
  if (r.error()) return fail(*r.error());
  return s;
}

Result<ActionError> decodeActionError(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  ActionError a;
  if (j->is_null()) return a;
  Reader r(*j, "ActionError");
  r.text("taskId", a.taskId);
  r.text("kind", a.kind);
  r.boolean("ok", a.ok);
  r.text("error", a.error);
  if (r.error()) return fail(*r.error());
  return a;
}

}  // namespace orvane::net
