/*
 * Measures, cuts and sanitises text in terminal cells. Escape sequences are skipped using
 * escapeLength, and each other code point is measured with codepointWidth. cutToWidth uses the
 * same measure to keep whole characters and escapes while reserving room for a tail. sanitize
 * backs printable and printableLines: it replaces control characters and invalid UTF-8 with
 * U+FFFD, so outside text cannot send escapes.
 */
#include "tui/text.h"

#include <utf8proc.h>

#include "base/strings.h"

namespace orvane::tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
constexpr std::string_view kReset = "\x1b[0m";

// C0 controls, DEL and the C1 range.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

template <bool keepNewlines>
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII is copied as is, without decoding.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = nextCodepoint(text, i);
    // A returned U+FFFD counts as invalid input unless the bytes consumed really were U+FFFD.
    bool valid = !(cp == 0xfffd && text.substr(start, i - start) != kReplacement);
    // With keepNewlines, "\r\n" collapses to "\n"; a lone "\r" falls through to replacement.
    if (keepNewlines && cp == '\n') {
      out += '\n';
    } else if (keepNewlines && cp == '\r' && i < text.size() && text[i] == '\n') {
      // dropped: the "\n" follows
    } else if (cp == '\t') {
      out += ' ';
    } else if (!valid || isControl(cp)) {
      out += kReplacement;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string encodeCodepoint(char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

int codepointWidth(char32_t cp) {
  if (cp < 0x7f) return cp >= 0x20 ? 1 : 0;
  if (isControl(cp)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

// CSI runs through its final byte, and OSC, DCS and APC run to BEL or "ESC \". Any other ESC takes
// two bytes, and an unterminated sequence runs to the end of the text.
size_t escapeLength(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  if (i >= text.size()) return 1;
  char kind = text[i];
  if (kind == '[') {  // CSI: parameters, then one final byte 0x40-0x7e
    for (++i; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x40 && c <= 0x7e) return i + 1 - pos;
    }
    return text.size() - pos;
  }
  if (kind == ']' || kind == 'P' || kind == '_') {  // string until BEL or ESC '\'
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\a') return i + 1 - pos;
      if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2 - pos;
    }
    return text.size() - pos;
  }
  return 2;
}

int displayWidth(std::string_view text) {
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == kEsc) {
      i += escapeLength(text, i);
    } else if (c < 0x80) {
      width += c >= 0x20 && c != 0x7f ? 1 : 0;
      ++i;
    } else {
      width += codepointWidth(nextCodepoint(text, i));
    }
  }
  return width;
}

std::string cutToWidth(std::string_view text, int cells, std::string_view tail) {
  if (displayWidth(text) <= cells) return std::string(text);
  // Room excludes the tail. For "abcdef" with 4 cells and "…", room is 3, so "abc" is kept and the
  // tail follows.
  const int room = cells - displayWidth(tail);
  std::string out;
  int width = 0;
  bool styled = false;
  bool full = room <= 0;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == kEsc) {
      size_t n = escapeLength(text, i);
      // Styles opened before the cut still apply to the tail; later ones
      // would only be undone by the reset.
      if (!full) out.append(text.substr(i, n));
      styled = true;
      i += n;
      continue;
    }
    if (full) {
      ++i;
      continue;
    }
    size_t start = i;
    int w = c < 0x80 ? (c >= 0x20 && c != 0x7f ? 1 : 0) : codepointWidth(nextCodepoint(text, i));
    if (c < 0x80) ++i;
    // Once one character does not fit, everything after it is skipped, so a narrower later
    // character cannot slip in.
    if (width + w > room) {
      full = true;
      continue;
    }
    width += w;
    out.append(text.substr(start, i - start));
  }
  // A negative room means even the tail does not fit. For example, 0 cells with "…" gives "".
  if (room >= 0) out.append(tail);
  // The reset follows any escape seen, including ones skipped after the cut.
  if (styled) out.append(kReset);
  return out;
}

std::string printable(std::string_view text) { return sanitize<false>(text); }

std::string printableLines(std::string_view text) { return sanitize<true>(text); }

std::string repeat(std::string_view unit, int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(unit.size() * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.append(unit);
  return out;
}

}  // namespace orvane::tui
