/*
 * Implements the case-insensitive header map, percent-decoding and query lookup behind the
 * server's request types, plus the plain-text error reply. Headers keeps entries in a map keyed by
 * the lower-cased name and keeps those keys separately in first-insertion order. Lookups therefore
 * ignore case, while all() replays headers in the order they were first named.
 */
#include "server/http.h"

#include <algorithm>

#include "base/strings.h"

namespace orvane::server {

// A missing name, or one with no values, gives "".
std::string Headers::get(std::string_view name) const {
  auto it = entries_.find(toLowerAscii(name));
  if (it == entries_.end() || it->second.values.empty()) return "";
  return it->second.values.front();
}

bool Headers::has(std::string_view name) const { return entries_.contains(toLowerAscii(name)); }

// The spelling of the first set or add is the one kept for output, and later calls in another case
// reuse it. A new key is appended to order_ only here, once.
Headers::Entry& Headers::entry(std::string_view name) {
  std::string key = toLowerAscii(name);
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  order_.push_back(key);
  return entries_.emplace(std::move(key), Entry{std::string(name), {}}).first->second;
}

void Headers::set(std::string_view name, std::string value) {
  // Replaces all values with one while keeping the header's place in the order.
  entry(name).values.assign(1, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  entry(name).values.push_back(std::move(value));
}

void Headers::remove(std::string_view name) {
  std::string key = toLowerAscii(name);
  // Removes from order_ only what was erased from the map, keeping the two in step. all() relies
  // on this through at().
  if (entries_.erase(key) > 0) std::erase(order_, key);
}

std::vector<std::pair<std::string, std::string>> Headers::all() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& key : order_) {
    const Entry& e = entries_.at(key);
    for (const auto& v : e.values) out.emplace_back(e.name, v);
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// A '%' needs two hex digits after it: for "%4" (size 2, i 0), 0 + 2 >= 2 rejects it. On failure,
// out keeps whatever was decoded so far.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Keys are compared after decoding, so "a%20b=1" and "a+b=1" both match key "a b". A part without
// '=' has "" as its value. A pair that fails to decode is skipped, and the first match wins.
std::string Request::queryValue(std::string_view key) const {
  for (auto part : splitView(rawQuery, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    std::string dk;
    if (!percentDecode(k, dk, true) || dk != key) continue;
    std::string dv;
    if (!percentDecode(v, dv, true)) continue;
    return dv;
  }
  return "";
}

void writeTextError(ResponseWriter& w, int status, std::string_view text) {
  // Content-Length is dropped because the body is replaced by this text.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

}  // namespace orvane::server
