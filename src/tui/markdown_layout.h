// The layout half of the Markdown renderer: nested containers (list items,
// block quotes) with their line prefixes, blank lines between blocks, word
// wrap of styled spans, code blocks, rules and tables, painted with the
// description styles. Internal to markdown.cpp; exposed for its tests.
// Not thread-safe: one Layout per rendering.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"

namespace orvane::tui::md {

struct SpanKind {
  bool emph = false;
  bool strong = false;
  bool strike = false;
  bool link = false;
  bool code = false;
  bool dim = false;
  bool hardBreak = false;
  int heading = 0;
  friend bool operator==(const SpanKind&, const SpanKind&) = default;
};

// A run of printable text in one style.
struct Span {
  std::string text;
  SpanKind kind;
};

enum class Align { Left, Center, Right };

// A block that prefixes the lines inside it: `first` on its first line,
// `rest` (as wide) on the others.
struct Container {
  std::string first;
  std::string rest;
  bool quote = false;
  bool usedFirst = false;

  static Container blockQuote();
  static Container item(const std::string& marker);
};

// The description styles; their colours adapt to the painter's background.
struct MarkdownStyles {
  Style heading1, heading, emph, strong, strike, link, code, codeBlock, dim, bullet, quote;
  static MarkdownStyles make();
};

class Layout {
 public:
  Layout(int width, const Painter& painter);

  // A block quote begins (the blank line before it has no bar) or a
  // container block ends.
  void blockStart() { beginLeaf(); }
  void blockEnd() { blankPending_ = true; }
  // The next block follows without a blank line (items of a tight list).
  void cancelBlank() { blankPending_ = false; }
  void push(Container container);
  void pop();

  void paragraph(const std::vector<Span>& spans);
  void codeBlock(std::string_view code);
  void rawBlock(std::string_view html);
  void rule();
  void table(const std::vector<std::vector<std::vector<Span>>>& rows, int headerRows,
             const std::vector<Align>& aligns);

  // Every line so far, joined by "\n".
  [[nodiscard]] std::string text() const;

  // Word wrap of spans to `width` cells: painted lines.
  [[nodiscard]] std::vector<std::string> wrap(const std::vector<Span>& spans, int width) const;

 private:
  void beginLeaf();
  void endLeaf() { blankPending_ = true; }
  // The painted prefix of the containers and its width; `consume` marks
  // first-line markers as used.
  std::string prefix(bool consume, int& width);
  [[nodiscard]] int available() const;
  void emit(const std::string& content);
  void emitBlank();
  [[nodiscard]] std::string paintSpan(const SpanKind& kind, std::string_view text) const;
  // Hard-wraps plain lines at the available width and emits them in `style`.
  void emitPlain(std::string_view text, const Style& style, int indent);

  int width_;
  const Painter& painter_;
  MarkdownStyles styles_;
  std::vector<Container> containers_;
  std::vector<std::string> lines_;
  bool blankPending_ = false;
};

}  // namespace orvane::tui::md
