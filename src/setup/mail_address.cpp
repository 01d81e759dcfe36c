/*
 * Checks that a text is exactly one mail address and splits it into display name and address. A
 * Parser keeps a string_view s_ of the unread input, and every consume method advances it.
 * parseSingle parses one address, then allows only trailing spaces and comments. parseAddress
 * first tries a bare addr-spec, which puts s_ back where it was on failure, then a phrase followed
 * by an angle-addr. decodeRune turns bytes into code points for the character-class checks, and
 * any code point from U+0080 up counts as text.
 */
#include "setup/mail_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/strings.h"

namespace orvane::setup {
namespace {

// A code point and its length in bytes; length 0 at the end of input, and
// code point -1 for an invalid sequence (length 1).
struct Rune {
  int32_t cp = 0;
  size_t size = 0;
};

// The lead byte gives the sequence length. For 0xC3 0xA9 ("é"): n = 2, cp = 0xC3 & 0x1F = 0x03,
// then (0x03 << 6) | 0x29 = 0xE9. Lead bytes 0x80–0xC1, continuation bytes and two-byte overlongs,
// give n = 0 and are invalid, as is a sequence cut short by the end of input.
Rune decodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || s.size() < n) return {-1, 1};
  // 0x7F >> n keeps the lead byte's payload bits: 5 bits for n = 2, 4 for n = 3, 3 for n = 4.
  int32_t cp = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {-1, 1};
  }
  return {cp, n};
}

// Every non-ASCII code point is accepted by the atext, qtext, vchar and dtext checks.
bool isMultibyte(int32_t r) { return r >= 0x80; }

// atext, with '.' when dot-atoms are wanted.
bool isAtext(int32_t r, bool dot) {
  if (r == '.') return dot;
  if (isMultibyte(r)) return true;
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  // The r > 0 check keeps NUL and the invalid marker -1 from being cast to a char and looked up.
  return r > 0 && std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(r)) !=
                      std::string_view::npos;
}

bool isQtext(int32_t r) {
  if (r == '\\' || r == '"') return false;
  return (r >= 0x21 && r <= 0x7E) || isMultibyte(r);
}

bool isVchar(int32_t r) { return (r >= 0x21 && r <= 0x7E) || isMultibyte(r); }
bool isWSP(int32_t r) { return r == ' ' || r == '\t'; }

bool isDtext(int32_t r) {
  if (r == '[' || r == ']' || r == '\\') return false;
  return (r >= 0x21 && r <= 0x7E) || isMultibyte(r);
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // A trailing comment is allowed after the address, but any other leftover text, such as a second
  // address, fails.
  Result<MailAddress> parseSingle() {
    auto addr = parseAddress();
    if (!addr) return addr;
    if (!skipCFWS()) return fail("mail: misformatted parenthetical comment");
    if (!s_.empty()) return fail("mail: expected single address");
    return addr;
  }

 private:
  Result<MailAddress> parseAddress() {
    skipSpace();
    if (s_.empty()) return fail("mail: no address");
    // An addr-spec has the narrower grammar, so it is tried first.
    std::string_view start = s_;
    if (auto spec = consumeAddrSpec()) {
      MailAddress addr{.address = *spec};
      skipSpace();
      if (!s_.empty() && s_.front() == '(') {
        auto comment = consumeDisplayNameComment();
        if (!comment) return fail(comment.error());
        addr.name = *comment;
      }
      return addr;
    }
    s_ = start;

    std::string name;
    if (s_.empty() || s_.front() != '<') {
      auto phrase = consumePhrase();
      if (!phrase) return fail(phrase.error());
      name = *phrase;
    }
    skipSpace();
    if (consume(':')) return fail("mail: group addresses are not a single address");
    if (!consume('<')) {
      // When the failed phrase is only atext and dots ("ada", "ada..b"), the input looked like a
      // bare address, so the error says the @ is missing. A space or any other character in the
      // name gives "no angle-addr" instead.
      for (std::string_view rest = name; !rest.empty();) {
        Rune r = decodeRune(rest);
        if (!isAtext(r.cp, true)) return fail("mail: no angle-addr");
        rest.remove_prefix(r.size);
      }
      return fail("mail: missing @ in addr-spec");
    }
    auto spec = consumeAddrSpec();
    if (!spec) return fail(spec.error());
    if (!consume('>')) return fail("mail: unclosed angle-addr");
    return MailAddress{.name = name, .address = *spec};
  }

  Result<std::string> consumeAddrSpec() {
    std::string_view start = s_;
    // Every failure puts s_ back at the start, so parseAddress can retry the same text as a
    // phrase.
    auto restoreOnError = [&](Result<std::string> r) {
      if (!r) s_ = start;
      return r;
    };
    skipSpace();
    if (s_.empty()) return restoreOnError(fail("mail: no addr-spec"));
    const bool quoted = s_.front() == '"';
    Result<std::string> local = quoted ? consumeQuotedString() : consumeAtom(true, false);
    if (!local) return restoreOnError(local);
    if (quoted && local->empty()) {
      return restoreOnError(fail("mail: empty quoted-string in addr-spec"));
    }
    if (!consume('@')) return restoreOnError(fail("mail: missing @ in addr-spec"));
    skipSpace();
    if (s_.empty()) return restoreOnError(fail("mail: no domain in addr-spec"));
    Result<std::string> domain =
        s_.front() == '[' ? consumeDomainLiteral() : consumeAtom(true, false);
    if (!domain) return restoreOnError(domain);
    return *local + "@" + *domain;
  }

  // Words are joined with single spaces, and atoms are permissive, so "Ada Q." is accepted. If
  // there is no word at all, the word's own error is nested in the message, e.g. "missing word in
  // phrase: mail: invalid string" for "@example.com".
  Result<std::string> consumePhrase() {
    std::vector<std::string> words;
    std::optional<Error> err;
    while (true) {
      // The obsolete phrase form allows comments and folding between words.
      if (!words.empty() && !skipCFWS()) {
        return fail("mail: misformatted parenthetical comment");
      }
      skipSpace();
      if (s_.empty()) break;
      // The loop stops at the first text that is not a word, such as '<' or '@', and leaves it for
      // parseAddress.
      auto word = s_.front() == '"' ? consumeQuotedString() : consumeAtom(true, true);
      if (!word) {
        err = word.error();
        break;
      }
      words.push_back(*word);
    }
    if (words.empty()) {
      return fail(fmt::format("mail: missing word in phrase: {}",
                              err ? err->message() : "mail: invalid string"));
    }
    return join(words, " ");
  }

  Result<std::string> consumeQuotedString() {
    // The caller has seen the opening quote. s_ changes only after the closing quote, so every
    // failure leaves it untouched.
    size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    while (true) {
      Rune r = decodeRune(s_.substr(i));
      if (r.size == 0) return fail("mail: unclosed quoted-string");
      if (r.cp < 0) return fail("mail: invalid utf-8 in quoted-string");
      if (escaped) {
        if (!isVchar(r.cp) && !isWSP(r.cp)) return fail("mail: bad character in quoted-string");
        // The backslash itself is dropped, and the escaped character is kept.
        out.append(s_.substr(i, r.size));
        escaped = false;
      } else if (isQtext(r.cp) || isWSP(r.cp)) {
        out.append(s_.substr(i, r.size));
      } else if (r.cp == '"') {
        break;
      } else if (r.cp == '\\') {
        escaped = true;
      } else {
        return fail("mail: bad character in quoted-string");
      }
      i += r.size;
    }
    // i points at the closing quote, so i + 1 removes it as well.
    s_.remove_prefix(i + 1);
    return out;
  }

  // An atom, or a dot-atom when `dot`; `permissive` accepts dots anywhere.
  Result<std::string> consumeAtom(bool dot, bool permissive) {
    size_t i = 0;
    while (true) {
      Rune r = decodeRune(s_.substr(i));
      // The scan stops at the end of input or at a valid non-atext character. Invalid UTF-8 does
      // not stop it but fails on the next line.
      if (r.size == 0 || (r.cp >= 0 && !isAtext(r.cp, dot))) break;
      if (r.cp < 0) return fail("mail: invalid utf-8 in address");
      i += r.size;
    }
    if (i == 0) return fail("mail: invalid string");
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    // Phrases pass permissive so that initials like "Q." are allowed. Address atoms must not start
    // or end with a dot or contain two in a row.
    if (!permissive) {
      if (atom.starts_with('.')) return fail("mail: leading dot in atom");
      if (atom.find("..") != std::string::npos) return fail("mail: double dot in atom");
      if (atom.ends_with('.')) return fail("mail: trailing dot in atom");
    }
    return atom;
  }

  Result<std::string> consumeDomainLiteral() {
    consume('[');
    std::string text;
    while (true) {
      if (s_.empty()) return fail("mail: unclosed domain-literal");
      if (s_.front() == ']') break;
      Rune r = decodeRune(s_);
      if (r.cp < 0) return fail("mail: invalid utf-8 in domain-literal");
      if (!isDtext(r.cp)) return fail("mail: bad character in domain-literal");
      text.append(s_.substr(0, r.size));
      s_.remove_prefix(r.size);
    }
    consume(']');
    // 16 bytes holds an IPv6 address, the larger of the two forms. The whole bracket text must
    // parse as an IPv4 or an IPv6 address.
    unsigned char buf[16];
    if (::inet_pton(AF_INET, text.c_str(), buf) != 1 &&
        ::inet_pton(AF_INET6, text.c_str(), buf) != 1) {
      return fail("mail: invalid IP address in domain-literal");
    }
    return "[" + text + "]";
  }

  Result<std::string> consumeDisplayNameComment() {
    consume('(');
    auto comment = consumeComment();
    if (!comment) return fail("mail: misformatted parenthetical comment");
    std::vector<std::string> words;
    // Runs of spaces collapse: "(  the   first )" gives "the first".
    for (auto w : splitView(*comment, ' ')) {
      if (!trimSpace(w).empty()) words.emplace_back(trimSpace(w));
    }
    return join(words, " ");
  }

  // After '(': the comment's text up to its matching ')', nested comments
  // and quoted pairs included; nothing when it is not closed.
  std::optional<std::string> consumeComment() {
    // depth starts at 1 for the '(' already consumed. The ')' that brings it to 0 is not kept, so
    // "a(b)c)" yields "a(b)c". A backslash is dropped, and the character after it is kept without
    // changing depth.
    int depth = 1;
    std::string comment;
    while (!s_.empty() && depth > 0) {
      if (s_.front() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (s_.front() == '(') {
        ++depth;
      } else if (s_.front() == ')') {
        --depth;
      }
      if (depth > 0) comment += s_.front();
      s_.remove_prefix(1);
    }
    if (depth != 0) return std::nullopt;
    return comment;
  }

  // Returns false only for a comment that is never closed. Spaces and complete comments are
  // skipped.
  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      if (!consumeComment()) return false;
      skipSpace();
    }
    return true;
  }

  // Only spaces and tabs are skipped, so a newline stays in the input: "ada@exa\nmple.com" ends
  // with "\nmple.com" left over and fails as more than one address.
  void skipSpace() { s_ = trimLeft(s_, " \t"); }

  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  std::string_view s_;
};

}  // namespace

Result<MailAddress> parseMailAddress(std::string_view text) {
  // Length is checked in bytes before any parsing: 990 'a's plus "@example.com" is 1002 > 998.
  if (text.size() > kMaxMailAddress) {
    return fail(fmt::format("mail: longer than {} characters", kMaxMailAddress));
  }
  return Parser(text).parseSingle();
}

}  // namespace orvane::setup
