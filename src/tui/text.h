// Text as a terminal shows it: display width in cells (wide characters take
// two, combining marks none, colour escape sequences none), cutting to a
// width without splitting a character or an escape sequence, and making
// outside text safe to print. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane::tui {

// The cells `text` takes on screen; escape sequences take none.
int displayWidth(std::string_view text);

// The cells of one code point: 0, 1 or 2. Control characters take none.
int codepointWidth(char32_t cp);

// At most `cells` cells of `text`, escape sequences kept; when anything was
// cut, `tail` follows (it is counted in `cells`) and, when the text carried
// escape sequences, a reset of all attributes ends it so no colour leaks.
std::string cutToWidth(std::string_view text, int cells, std::string_view tail = "");

// `text` on one screen line: invalid UTF-8 and control characters (escape
// included, so outside text cannot drive the terminal) become U+FFFD, a tab
// becomes a space.
std::string printable(std::string_view text);

// Like printable() but keeps line breaks ("\n"; "\r\n" becomes "\n").
std::string printableLines(std::string_view text);

// `unit` repeated `count` times (none for a count below 1).
std::string repeat(std::string_view unit, int count);

// The UTF-8 bytes of a code point.
std::string encodeCodepoint(char32_t cp);

// The length of the escape sequence starting at `pos` (text[pos] is ESC),
// or 1 when it is a lone ESC.
size_t escapeLength(std::string_view text, size_t pos);

}  // namespace orvane::tui
