/*
 * Implements the text helpers: Go-style quoting, trimming, splitting and joining, ASCII lowering,
 * two slug forms and the control-character scan. quote, findControlChar and nextCodepoint handle
 * ASCII bytes directly, decode the rest with utf8proc_iterate, and treat each invalid byte as a
 * one-byte unit. slugify and nameSlug share asciiSlug, which decomposes each code point, drops
 * nonspacing marks and collapses every rejected character into a single dash. describe formats a
 * found control character through quote.
 */
#include "base/strings.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace orvane {
namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrintable(utf8proc_int32_t cp) {
  // The ASCII space is the only space separator counted as printable, so U+00A0 falls to the
  // default branch and gets escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled without decoding: the named escapes first, then \xNN for the other
    // C0 controls and DEL.
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An invalid or truncated sequence escapes only its first byte and resumes at the next one:
    // "\xc3(" gives \xc3 followed by "(".
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (isPrintable(cp)) {
      out.append(s.substr(i, static_cast<size_t>(n)));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view trimLeft(std::string_view s, std::string_view cutset) {
  auto p = s.find_first_not_of(cutset);
  // When every byte is in the cutset, the result is an empty view.
  return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

std::string_view trimRight(std::string_view s, std::string_view cutset) {
  auto p = s.find_last_not_of(cutset);
  return p == std::string_view::npos ? std::string_view{} : s.substr(0, p + 1);
}

std::string_view trim(std::string_view s, std::string_view cutset) {
  return trimRight(trimLeft(s, cutset), cutset);
}

std::vector<std::string_view> splitView(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The last piece is pushed even when it is empty, so n separators always give n+1 pieces.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string> split(std::string_view s, char sep) {
  auto views = splitView(s, sep);
  return {views.begin(), views.end()};
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t total = 0;
  // The reserve counts one separator per part, one more than join writes, so it never falls short.
  for (const auto& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A-Z change. Every byte of a multi-byte UTF-8 character is 0x80 or above and passes
    // through, so "É" stays as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string urlSafeSlug(std::string_view name) {
  auto safe = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (safe(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A lead byte from 0xC0 asks for a multi-byte length; the check below cuts the length back to
    // 1 when a continuation byte is missing or the input ends.
    size_t len = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // An invalid sequence counts byte by byte, as a decoder would.
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= name.size() || (static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) {
        len = 1;
        break;
      }
    }
    // One dash per character with no collapsing: "é" (two bytes) gives one "-", and "a  b" gives
    // "a--b".
    out.push_back('-');
    i += len;
  }
  return out;
}

namespace {

// The ASCII slug both slug forms share: NFKD, nonspacing marks dropped, the
// characters `keep` accepts (after `fold`) kept, runs of anything else one
// '-', '-' trimmed.
template <class Fold, class Keep>
std::string asciiSlug(std::string_view text, Fold fold, Keep keep) {
  std::string out;
  out.reserve(text.size());
  bool lastDash = false;
  auto emit = [&](utf8proc_int32_t cp) {
    // Marks are dropped before folding, so "É", decomposed to E plus U+0301, keeps only the E.
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_MN) return;
    cp = fold(cp);
    if (keep(cp)) {
      out.push_back(static_cast<char>(cp));
      lastDash = false;
    } else if (!lastDash) {
      out.push_back('-');
      lastDash = true;
    }
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {  // an invalid byte is just another character to drop
      // Neither keep test accepts U+FFFD, so an invalid byte acts as a separator: "a\xffb" gives
      // "a-b".
      emit(0xFFFD);
      ++i;
      continue;
    }
    i += static_cast<size_t>(n);
    // Compatibility decomposition, one code point at a time: only ASCII
    // letters and digits survive, so canonical reordering cannot matter.
    utf8proc_int32_t parts[32];
    int last = 0;
    auto count = utf8proc_decompose_char(
        cp, parts, 32, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &last);
    // A code point that utf8proc cannot decompose, or that needs more than 32 parts, is passed to
    // emit whole.
    if (count < 0 || count > 32) {
      emit(cp);
      continue;
    }
    for (int k = 0; k < count; ++k) emit(parts[k]);
  }
  // Leading and trailing dashes are cut, so an input in which nothing is kept gives "".
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool isAsciiAlnum(utf8proc_int32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

}  // namespace

std::string slugify(std::string_view text) {
  return asciiSlug(
      text, [](utf8proc_int32_t cp) { return utf8proc_tolower(cp); },
      [](utf8proc_int32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); });
}

std::string nameSlug(std::string_view text) {
  return asciiSlug(
      text, [](utf8proc_int32_t cp) { return cp; },
      [](utf8proc_int32_t cp) { return isAsciiAlnum(cp) || cp == '_'; });
}

std::optional<ControlChar> findControlChar(std::string_view text, LineBreaks breaks) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      const bool lineBreak = c == '\n' || c == '\r';
      // TAB always passes, and \n and \r pass only with Allow. Any other C0 byte or DEL is
      // reported at its byte offset.
      if ((c < 0x20 || c == 0x7f) && c != '\t' && !(lineBreak && breaks == LineBreaks::Allow)) {
        return ControlChar{at, std::string(1, static_cast<char>(c))};
      }
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      // A lone byte: terminals that read 8-bit controls take 0x80..0x9F as
      // C1 controls (0x9B is CSI) whatever the encoding.
      ++i;
      // Lone invalid bytes from 0xA0 upward are skipped as ordinary text.
      if (c <= 0x9f) return ControlChar{at, std::string(1, static_cast<char>(c))};
      continue;
    }
    i += static_cast<size_t>(n);
    if (cp >= 0x80 && cp <= 0x9f) return ControlChar{at, std::string(text.substr(at, i - at))};
  }
  return std::nullopt;
}

std::string describe(const ControlChar& c) {
  // Quoting the bytes keeps the control character itself out of the message.
  return fmt::format("control character {} at byte {}", quote(c.bytes), c.offset);
}

char32_t nextCodepoint(std::string_view text, size_t& pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0) {
    ++pos;
    return 0xfffd;
  }
  pos += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

}  // namespace orvane
