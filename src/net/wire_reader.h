// The lenient reading every decoder of the daemon's documents shares: a
// missing key or null leaves the zero value, unknown keys are ignored,
// invalid UTF-8 becomes U+FFFD, and a value of the wrong type is an error
// worded as the daemon's first clients worded it. Internal to net's wire.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::net::wire {

using Json = nlohmann::json;

// The input with every invalid UTF-8 sequence replaced by U+FFFD, so that
// one bad byte in a backlog does not make the whole board undecodable.
std::string validUtf8(std::string_view text);

class Reader {
 public:
  Reader(const Json& object, std::string_view what) : object_(object), what_(what) {}

  void text(const char* key, std::string& into) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return mismatch(key, "string", *v);
    into = v->get_ref<const std::string&>();
  }
  void integer(const char* key, int& into) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return mismatch(key, "int", *v);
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
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return mismatch(key, "bool", *v);
    into = v->get<bool>();
  }
  // Calls `each` for every element of the array at `key`.
  template <class F>
  void array(const char* key, F each) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return mismatch(key, "array", *v);
    for (const auto& element : *v) {
      if (error_) return;
      each(element);
    }
  }
  void fail(std::string message) {
    if (!error_) error_ = Error(std::move(message));
  }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }
  void adopt(const std::optional<Error>& e) {
    if (e && !error_) error_ = e;
  }

 private:
  const Json* find(const char* key) {
    if (error_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const char* key, const char* want, const Json& got) {
    fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", got.type_name(),
                     what_, key, want));
  }

  const Json& object_;
  std::string_view what_;
  std::optional<Error> error_;
};

// `text` as a JSON object (null: nothing), after validUtf8; anything else
// is an error.
Result<Json> parseObject(std::string_view text);

// The object in `text` read into a T by `fill(Reader&, T&)`: null is the
// zero T, the first mismatch the error.
template <class T, class Fill>
Result<T> decodeObject(std::string_view text, std::string_view what, Fill fill) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  T value;
  if (j->is_null()) return value;
  Reader r(*j, what);
  fill(r, value);
  if (r.error()) return fail(*r.error());
  return value;
}

}  // namespace orvane::net::wire
