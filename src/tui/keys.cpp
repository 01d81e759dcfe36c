/*
 * Turns raw terminal bytes into named keys. feed() appends to held_ and calls decodeOne() at
 * successive offsets. Each call reads one of: a plain or UTF-8 character; an SS3 or CSI sequence,
 * named through numbers(), csiKey() and modifiers(); a string sequence, which is consumed
 * silently; or ESC before a key, read as alt. A return of 0 means the bytes may be incomplete, so
 * they stay held; flush() decodes them with final set and empties the buffer.
 */
#include "tui/keys.h"

#include <charconv>

#include "base/strings.h"
#include "tui/text.h"

namespace orvane::tui {
namespace {

constexpr char kEsc = '\x1b';

// Modifier prefix of an xterm modifier parameter (1 + shift 1, alt 2, ctrl 4).
std::string modifiers(int param) {
  // Example: param 5 gives bits 4 and so "ctrl+"; param 1, the default, gives no prefix.
  int bits = param - 1;
  std::string out;
  if (bits & 4) out += "ctrl+";
  if (bits & 2) out += "alt+";
  if (bits & 1) out += "shift+";
  return out;
}

std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  size_t i = 0;
  // i may equal size, so empty params or a trailing ';' still yield a field; from_chars leaves an
  // empty or non-numeric field at 0. Example: "1;5" gives {1, 5}.
  while (i <= params.size()) {
    size_t end = params.find_first_of(";:", i);
    if (end == std::string_view::npos) end = params.size();
    int v = 0;
    std::from_chars(params.data() + i, params.data() + end, v);
    out.push_back(v);
    if (end == params.size()) break;
    // Sub-parameters after ':' (kitty's alternate keys) are skipped.
    if (params[end] == ':') {
      end = params.find(';', end);
      if (end == std::string_view::npos) break;
    }
    i = end + 1;
  }
  return out;
}

std::string letterKey(char32_t cp) {
  if (cp == 0x7f || cp == 8) return "backspace";
  if (cp == '\r' || cp == '\n') return "enter";
  if (cp == '\t') return "tab";
  if (cp == 0x1b) return "esc";
  // Other control bytes map to the letter 0x60 above them: 0x03 gives "ctrl+c", and 0 gives
  // "ctrl+@".
  if (cp < 0x20) return "ctrl+" + std::string(1, static_cast<char>(cp == 0 ? '@' : cp + 0x60));
  return encodeCodepoint(cp);
}

// The name of a CSI sequence; empty for ones the board does not use.
std::string csiKey(std::string_view params, char final) {
  // Private-marker sequences, such as "\x1b[?62;22c", get no name and are dropped.
  if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '<')) return {};
  auto nums = numbers(params);
  // The modifier is the second parameter, with 1 meaning none: "\x1b[1;2C" gives nums {1, 2} and
  // so "shift+right".
  int mod = nums.size() >= 2 ? nums[1] : 1;
  std::string base;
  switch (final) {
    case 'A':
      base = "up";
      break;
    case 'B':
      base = "down";
      break;
    case 'C':
      base = "right";
      break;
    case 'D':
      base = "left";
      break;
    case 'H':
      base = "home";
      break;
    case 'F':
      base = "end";
      break;
    case 'Z':
      return "shift+tab";
    case '~':
      // Tilde sequences name the key by their first parameter; any other value, such as 200, is
      // dropped.
      switch (nums.empty() ? 0 : nums[0]) {
        case 1:
        case 7:
          base = "home";
          break;
        case 2:
          base = "insert";
          break;
        case 3:
          base = "delete";
          break;
        case 4:
        case 8:
          base = "end";
          break;
        case 5:
          base = "pgup";
          break;
        case 6:
          base = "pgdown";
          break;
        default:
          return {};
      }
      break;
    case 'u': {  // keyboards that report every key as a code point
      // Example: "\x1b[110;2u" carries code point 110 and modifier 2, giving "shift+n"; unlisted
      // control code points get no name.
      if (nums.empty() || nums[0] <= 0) return {};
      auto cp = static_cast<char32_t>(nums[0]);
      if (cp == 13) return modifiers(mod) + "enter";
      if (cp == 27) return modifiers(mod) + "esc";
      if (cp == 9) return modifiers(mod) + "tab";
      if (cp == 127) return modifiers(mod) + "backspace";
      if (cp < 0x20) return {};
      return modifiers(mod) + encodeCodepoint(cp);
    }
    default:
      return {};
  }
  return modifiers(mod) + base;
}

}  // namespace

size_t KeyDecoder::decodeOne(std::string_view in, bool final, std::vector<Key>& out) {
  auto c = static_cast<unsigned char>(in[0]);
  if (c != static_cast<unsigned char>(kEsc)) {
    if (c >= 0x80) {
      // Hold half a character until the rest arrives.
      size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      if (in.size() < need && !final) return 0;
      size_t pos = 0;
      char32_t cp = nextCodepoint(in, pos);
      // A 0xfffd result becomes a key only when the consumed bytes themselves encode U+FFFD;
      // otherwise pos bytes are consumed without a key.
      if (cp != 0xfffd || in.substr(0, pos) == "\xef\xbf\xbd") out.push_back({letterKey(cp)});
      return pos;
    }
    out.push_back({letterKey(c)});
    return 1;
  }
  if (in.size() == 1) {
    if (!final) return 0;
    out.push_back({"esc"});
    return 1;
  }
  char kind = in[1];
  if (kind == '[' || kind == 'O') {
    if (kind == 'O') {
      if (in.size() < 3) {
        if (!final) return 0;
        out.push_back({"alt+O"});
        return 2;
      }
      static constexpr std::string_view kSs3 = "ABCDHFPQRS";
      static const char* kNames[] = {"up",  "down", "right", "left", "home",
                                     "end", "f1",   "f2",    "f3",   "f4"};
      // kSs3 and kNames pair by position; an unknown third byte still consumes all three bytes.
      size_t idx = kSs3.find(in[2]);
      if (idx != std::string_view::npos) out.push_back({kNames[idx]});
      return 3;
    }
    size_t n = escapeLength(in, 0);
    auto last = static_cast<unsigned char>(in[n - 1]);
    // Complete means the last byte is a final byte in 0x40–0x7e; csiKey gets only the bytes
    // between "ESC [" and that final byte.
    bool complete = n > 2 && last >= 0x40 && last <= 0x7e;
    if (!complete) {
      if (!final) return 0;
      return n;  // a broken sequence is dropped
    }
    std::string name = csiKey(in.substr(2, n - 3), static_cast<char>(last));
    if (!name.empty()) out.push_back({std::move(name)});
    return n;
  }
  if (kind == ']' || kind == 'P' || kind == '_') {
    size_t n = escapeLength(in, 0);
    // A string sequence ends with BEL or ESC \; it is consumed whole without a key, so its payload
    // is never read as letters.
    bool complete = in[n - 1] == '\a' || (n >= 2 && in.substr(n - 2, 2) == "\x1b\\");
    if (!complete && !final) return 0;
    return n;
  }
  // Only the first ESC is consumed; the second is decoded on its own and may be held.
  if (kind == kEsc) {
    out.push_back({"esc"});
    return 1;
  }
  // ESC then a key: that key with alt.
  std::vector<Key> inner;
  // A 0 from the inner decode propagates, so ESC before half a UTF-8 character is held too.
  size_t n = decodeOne(in.substr(1), final, inner);
  if (n == 0) return 0;
  for (auto& k : inner) out.push_back({"alt+" + k.name});
  return n + 1;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  held_.append(bytes);
  std::vector<Key> out;
  size_t i = 0;
  while (i < held_.size()) {
    size_t n = decodeOne(std::string_view(held_).substr(i), false, out);
    if (n == 0) break;
    i += n;
  }
  // held_ is trimmed once after the loop, keeping any undecoded tail for the next feed or flush.
  held_.erase(0, i);
  return out;
}

std::vector<Key> KeyDecoder::flush() {
  std::vector<Key> out;
  size_t i = 0;
  while (i < held_.size()) i += decodeOne(std::string_view(held_).substr(i), true, out);
  held_.clear();
  return out;
}

}  // namespace orvane::tui
