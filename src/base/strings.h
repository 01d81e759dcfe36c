// Small text helpers shared by every subsystem: Go-compatible quoting (the
// "%q" of the program's messages), white-space trimming and line splitting.
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Double-quoted form of `s` with Go's escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable code points; printable UTF-8 is kept as is.
std::string quote(std::string_view s);

// ASCII white space: space, \t, \n, \v, \f, \r.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s);
std::string_view trimLeft(std::string_view s, std::string_view cutset);
std::string_view trimRight(std::string_view s, std::string_view cutset);
std::string_view trim(std::string_view s, std::string_view cutset);

// Splits at every `sep`; "a\n" gives {"a", ""} and "" gives {""}, so joining
// the pieces with `sep` gives back the input byte for byte.
std::vector<std::string_view> splitView(std::string_view s, char sep);
std::vector<std::string> split(std::string_view s, char sep);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII lower case; other bytes unchanged.
std::string toLowerAscii(std::string_view s);

// A name made fit for a URL path segment: every character (not byte) outside
// [a-zA-Z0-9_-] becomes one "-". "my project!" gives "my-project-".
std::string urlSafeSlug(std::string_view name);

// The ASCII slug of branch and worktree names: NFKD, nonspacing marks
// dropped, lower case, runs of anything but [a-z0-9] collapsed to one '-',
// '-' trimmed: "Fix login — ÉCOLE #2" → "fix-login-ecole-2".
std::string slugify(std::string_view text);

// The same fold with case kept and '_' allowed: only [A-Za-z0-9_-] remain,
// "Fix\x1b[31m Écran!" → "Fix-31m-Ecran". Fit for names other programs
// parse, such as multiplexer session names.
std::string nameSlug(std::string_view text);

// A character that a terminal acts on instead of showing: C0 controls but
// TAB, DEL, C1 controls (U+0080..U+009F), and a lone byte 0x80..0x9F outside
// valid UTF-8, which 8-bit terminals read as C1 (0x9B is CSI). Text typed
// into a pane must hold none: ESC starts key sequences (the end of a
// bracketed paste among them) and ^C, ^D or ^Z reach the program as signals.
struct ControlChar {
  size_t offset = 0;  // in bytes
  std::string bytes;  // as it stands in the text
};
// Line breaks (\n, \r) pass only with Allow: text that is written to a file
// or collapsed to one line before typing may hold them.
enum class LineBreaks { Refuse, Allow };
std::optional<ControlChar> findControlChar(std::string_view text,
                                           LineBreaks breaks = LineBreaks::Refuse);
// "control character \"\x1b\" at byte 3"
std::string describe(const ControlChar& c);

// Decodes one UTF-8 code point at `pos` and advances it; invalid bytes give
// U+FFFD and advance by one.
char32_t nextCodepoint(std::string_view text, size_t& pos);

}  // namespace orvane
