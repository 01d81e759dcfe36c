/*
 * Implements the UTF-8 repair and the object check that every shared wire decoder runs before it
 * reads members.
 */
#include "net/wire_reader.h"

#include "base/strings.h"
#include "net/json.h"

namespace orvane::net::wire {

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = nextCodepoint(text, i);
    // A bad sequence yields U+FFFD from nextCodepoint. Comparing the bytes tells it apart from a
    // real encoded U+FFFD, which is copied as it stands.
    if (cp == 0xfffd && text.substr(start, i - start) != "\xef\xbf\xbd") {
      out += "\xef\xbf\xbd";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

Result<Json> parseObject(std::string_view text) {
  auto parsed = parseJson(validUtf8(text));
  if (!parsed) return fail(parsed.error());
  Json& j = *parsed;
  // Null passes through so that decodeObject can return the zero value.
  if (!j.is_object() && !j.is_null()) {
    return fail(
        fmt::format("json: cannot unmarshal {} into a value of type object", j.type_name()));
  }
  return std::move(j);
}

}  // namespace orvane::net::wire
