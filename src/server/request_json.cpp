/*
 * Implements decodeBody. A body of only whitespace is reported as end of input. Anything else is
 * read as one JSON value from a stream, and a JSON null gives an empty result that is not end of
 * input. Any other non-object is an error. Then each requested key is copied into the string or
 * bool map, skipping keys that are absent or null. The first member of the wrong type fails the
 * whole decode, and the message names the type actually found.
 */
#include "server/request_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/strings.h"
#include "net/json.h"

namespace orvane::server {
namespace {

// Type names for error messages; every numeric kind, and any type not listed, is reported as
// "number".
std::string typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

Result<DecodedBody> decodeBody(std::string_view body, const std::vector<std::string>& stringKeys,
                               const std::vector<std::string>& boolKeys) {
  DecodedBody out;
  // Whitespace-only bodies count as end of input, not as a JSON syntax error.
  if (trimSpace(body).empty()) {
    out.endOfInput = true;
    return out;
  }
  nlohmann::json value;
  try {
    // Reading through a stream parses the first JSON value rather than requiring the whole body to
    // be that value.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return fail(net::jsonErrorText(e));
  }
  // An explicit null yields no fields, with endOfInput left false, so callers can tell it apart
  // from an empty body.
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return fail(fmt::format("json: cannot decode {} into an object", typeName(value)));
  }
  for (const auto& key : stringKeys) {
    auto it = value.find(key);
    // Absent and null members both leave no map entry, so callers cannot tell them apart.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return fail(
          fmt::format("json: cannot decode {} into field {} of type string", typeName(*it), key));
    }
    out.strings[key] = it->get<std::string>();
  }
  for (const auto& key : boolKeys) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_boolean()) {
      return fail(
          fmt::format("json: cannot decode {} into field {} of type bool", typeName(*it), key));
    }
    out.bools[key] = it->get<bool>();
  }
  return out;
}

}  // namespace orvane::server
