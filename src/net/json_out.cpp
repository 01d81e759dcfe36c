/*
 * Writes compact JSON into one growing string. encode walks a document recursively and writes
 * objects, arrays and strings itself, leaving the remaining value types to the library's compact
 * dump. appendString copies each run of bytes that needs no change with a single append. It stops
 * at quotes, backslashes, control bytes, '<', '>', '&', bytes that do not start a valid UTF-8
 * sequence (checked by utf8Length), and the encodings of U+2028 and U+2029.
 */
#include "net/json_out.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace orvane::net::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  unsigned cp = 0;
  // Lead bytes 0xc0 and 0xc1 go to the else branch because they could only start overlong two-byte
  // forms, and so do lead bytes above 0xf4.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checks that the whole sequence fits before reading continuation bytes, so a sequence cut off
  // at the end of s is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the quote, backslash, '<', '>' and '&' stays in the pending run.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, c);
      }
      run = ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // e2 80 a8 and e2 80 a9 are the UTF-8 encodings of U+2028 and U+2029, which are escaped even
    // though they are valid.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      flush(i);
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      run = i += 3;
      continue;
    }
    // A valid multi-byte sequence stays in the pending run and is copied unchanged.
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

namespace {
void encodeInto(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members are written in the order items() iterates the object, each as an escaped key
      // followed by its value.
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendKey(out, key);
        encodeInto(out, member);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        encodeInto(out, v[i]);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans, null and any other remaining type are written by the library's own
      // compact dump.
      out += v.dump();
  }
}
}  // namespace

std::string encode(const nlohmann::json& value) {
  std::string out;
  encodeInto(out, value);
  return out;
}

}  // namespace orvane::net::json
