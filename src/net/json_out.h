// Compact JSON output for what the daemon sends on hot paths (the board
// snapshot): appending to one string is several times cheaper than building
// a document object first. Strings are escaped as Go's encoding/json does
// (HTML-significant characters and U+2028/U+2029 as \u escapes, invalid
// UTF-8 as U+FFFD), so a reply is safe to embed anywhere.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace orvane::net::json {

// Appends `s` as a quoted JSON string.
void appendString(std::string& out, std::string_view s);

// Appends `"key":` (the key is escaped too).
inline void appendKey(std::string& out, std::string_view key) {
  appendString(out, key);
  out.push_back(':');
}

// The compact encoding of a document, strings escaped as above.
std::string encode(const nlohmann::json& value);

}  // namespace orvane::net::json
