// Markdown to ANSI for task descriptions: parsed with cmark-gfm (tables,
// strikethrough, autolinks, task lists), drawn with our own styles for dark
// and light backgrounds and word-wrapped to a width. The walk is iterative,
// so deeply nested input cannot exhaust the stack, and all text is made
// printable first, so a description cannot drive the terminal.
// Thread-safe: no shared state beyond cmark's extension registry, which is
// filled once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tui/style.h"

namespace orvane::tui {

// The rendered text, lines of at most `width` cells (code and table rows
// included), without a trailing newline. The painter chooses the dark or
// light style and the colour depth.
Result<std::string> renderMarkdown(std::string_view markdown, int width, const Painter& painter);

}  // namespace orvane::tui
