/*
 * Lays out rendered markdown as lines of at most width_ cells. A stack of containers (quote bars
 * and list markers) supplies each line's prefix, and a list marker shows only on the first line of
 * its item. Leaf blocks such as paragraphs, code, rules and tables wrap themselves to available()
 * cells, and the beginLeaf()/endLeaf() calls around them place blank lines between blocks.
 * Paragraph text is split into word and space pieces, wrapped greedily and painted in runs of
 * equal style; text() joins the lines with no trailing newline.
 */
#include "tui/markdown_layout.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/text.h"

namespace orvane::tui::md {
namespace {

constexpr int kMargin = 2;
// Nesting deeper than this many cells of prefixes is drawn flat, so text
// always keeps room on the line.
constexpr int kMinText = 12;
constexpr int kCodeIndent = 2;
constexpr std::string_view kColumnGap = " │ ";

// One unit for wrapping: a word, a single space, a whole code span or a forced break, with its
// width in cells computed up front.
struct Piece {
  std::string text;
  int width = 0;
  SpanKind kind;
  bool space = false;
  bool lineBreak = false;
};

std::vector<Piece> piecesOf(const std::vector<Span>& spans) {
  std::vector<Piece> out;
  for (const auto& span : spans) {
    if (span.kind.hardBreak) {
      out.push_back({.lineBreak = true});
      continue;
    }
    if (span.kind.code) {
      // Padded and kept whole where it fits.
      std::string text = " " + span.text + " ";
      int w = displayWidth(text);
      out.push_back({std::move(text), w, span.kind});
      continue;
    }
    std::string_view rest = span.text;
    // Example: "a  b" becomes "a", " ", " ", "b"; each space is its own piece, so wrap() can drop
    // it at a line end.
    while (!rest.empty()) {
      if (rest.front() == ' ') {
        out.push_back({" ", 1, span.kind, true});
        rest.remove_prefix(1);
        continue;
      }
      size_t end = rest.find(' ');
      std::string_view word = rest.substr(0, end);
      out.push_back({std::string(word), displayWidth(word), span.kind});
      rest.remove_prefix(word.size());
    }
  }
  return out;
}

// Splits `text` into pieces of at most `cells` cells (at least one
// character each).
std::vector<std::string> chunks(std::string_view text, int cells) {
  std::vector<std::string> out;
  std::string cur;
  int w = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int cw = codepointWidth(nextCodepoint(text, i));
    // A character that would overflow the chunk starts a new one unless the chunk is empty, so a
    // character wider than cells still gets a chunk of its own. Example: "abcdef" at 4 cells gives
    // "abcd" and "ef".
    if (w + cw > cells && !cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
      w = 0;
    }
    cur.append(text.substr(start, i - start));
    w += cw;
  }
  if (!cur.empty() || out.empty()) out.push_back(std::move(cur));
  return out;
}

std::string expandTabs(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c == '\t') {
      // Tab stops fall every 4 bytes of the output so far: "ab\tc" becomes "ab  c".
      out.append(4 - out.size() % 4, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

// Code literals end with a newline; without trimming, splitting on newlines would give an empty
// last line.
std::string_view trimTrailingNewline(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

Container Container::blockQuote() { return {"│ ", "│ ", true}; }

Container Container::item(const std::string& marker) {
  // Continuation lines get spaces as wide as the marker, so "12. " is followed on later lines by
  // four spaces.
  return {marker, std::string(static_cast<size_t>(displayWidth(marker)), ' '), false};
}

MarkdownStyles MarkdownStyles::make() {
  const AdaptiveColor heading{hex("#1e3a8a"), hex("#60a5fa")};
  const AdaptiveColor link{hex("#1d4ed8"), hex("#93c5fd")};
  const AdaptiveColor dim{hex("#6b7280"), hex("#6b7280")};
  const AdaptiveColor codeFg{hex("#1f2937"), hex("#e5e7eb")};
  const AdaptiveColor codeBg{hex("#e5e7eb"), hex("#374151")};
  const AdaptiveColor codeBlock{hex("#374151"), hex("#d1d5db")};
  return {
      .heading1 = {.bold = true, .underline = true, .fg = heading},
      .heading = {.bold = true, .fg = heading},
      .emph = {.italic = true},
      .strong = {.bold = true},
      .strike = {.strikethrough = true},
      .link = {.underline = true, .fg = link},
      .code = {.fg = codeFg, .bg = codeBg},
      .codeBlock = {.fg = codeBlock},
      .dim = {.fg = dim},
      .bullet = {.fg = dim},
      .quote = {.fg = dim},
  };
}

Layout::Layout(int width, const Painter& painter)
    : width_(width), painter_(painter), styles_(MarkdownStyles::make()) {}

void Layout::push(Container container) { containers_.push_back(std::move(container)); }

void Layout::pop() {
  if (!containers_.empty()) containers_.pop_back();
}

std::string Layout::prefix(bool consume, int& width) {
  std::string out(kMargin, ' ');
  width = kMargin;
  // Containers stop contributing once the prefix would pass width_ - kMinText (never below the
  // margin): at width 40 the cap is 28, which leaves 12 cells for text.
  const int cap = std::max(width_ - kMinText, kMargin);
  for (auto& c : containers_) {
    const std::string& piece = c.usedFirst ? c.rest : c.first;
    int w = displayWidth(piece);
    if (width + w > cap) break;
    // With consume set, the item marker is used up, so later lines of the same item get the blank
    // rest.
    if (consume) c.usedFirst = true;
    if (c.quote) {
      out += painter_.paint(styles_.quote, piece);
    } else if (&piece == &c.first) {
      out += painter_.paint(styles_.bullet, piece);
    } else {
      out += piece;
    }
    width += w;
  }
  return out;
}

int Layout::available() const {
  int width = kMargin;
  const int cap = std::max(width_ - kMinText, kMargin);
  for (const auto& c : containers_) {
    // Each container is measured by its rest piece, which for both container kinds is as wide as
    // the first, so a marker line gets the same room. The result is at least 1.
    int w = displayWidth(c.rest);
    if (width + w > cap) break;
    width += w;
  }
  return std::max(width_ - width, 1);
}

void Layout::emit(const std::string& content) {
  int w = 0;
  std::string line = prefix(true, w) + content;
  if (displayWidth(line) > width_) line = cutToWidth(line, width_);
  lines_.push_back(std::move(line));
}

void Layout::emitBlank() {
  // Only quote bars show on a blank line.
  std::string line(kMargin, ' ');
  int width = kMargin;
  const int cap = std::max(width_ - kMinText, kMargin);
  for (const auto& c : containers_) {
    int w = displayWidth(c.rest);
    if (width + w > cap) break;
    width += w;
    // On a blank line a quote draws its bar and an item its indentation; trailing spaces are then
    // trimmed, so a blank line outside any quote is empty.
    line += c.quote ? painter_.paint(styles_.quote, "│") + " " : c.rest;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  lines_.push_back(std::move(line));
}

void Layout::beginLeaf() {
  // A pending blank is drawn only once something has been emitted, so output never starts with a
  // blank line.
  if (blankPending_ && !lines_.empty()) emitBlank();
  blankPending_ = false;
}

std::string Layout::paintSpan(const SpanKind& kind, std::string_view text) const {
  Style s;
  // The base style is the first of code, link and dim. A heading then adds bold (and underline at
  // level 1), and adds its colour only where the base set none. Emphasis, strong and strike are
  // added on top.
  if (kind.code) {
    s = styles_.code;
  } else if (kind.link) {
    s = styles_.link;
  } else if (kind.dim) {
    s = styles_.dim;
  }
  if (kind.heading == 1) {
    s.bold = true;
    s.underline = true;
    if (!s.fg) s.fg = styles_.heading1.fg;
  } else if (kind.heading > 1) {
    s.bold = true;
    if (!s.fg) s.fg = styles_.heading.fg;
  }
  s.italic = s.italic || kind.emph;
  s.bold = s.bold || kind.strong;
  s.strikethrough = s.strikethrough || kind.strike;
  return painter_.paint(s, text);
}

std::vector<std::string> Layout::wrap(const std::vector<Span>& spans, int width) const {
  width = std::max(width, 1);
  std::vector<std::string> lines;
  std::vector<Piece> cur;
  int curWidth = 0;
  std::vector<Piece> spaces;
  int spaceWidth = 0;

  // flush paints consecutive pieces of equal kind as one run, so a line carries one styling
  // sequence per run rather than per word.
  auto flush = [&] {
    std::string line;
    size_t i = 0;
    while (i < cur.size()) {
      std::string run = cur[i].text;
      size_t j = i + 1;
      while (j < cur.size() && cur[j].kind == cur[i].kind) run += cur[j++].text;
      line += paintSpan(cur[i].kind, run);
      i = j;
    }
    lines.push_back(std::move(line));
    cur.clear();
    curWidth = 0;
    spaces.clear();
    spaceWidth = 0;
  };

  for (auto& piece : piecesOf(spans)) {
    if (piece.lineBreak) {
      flush();
      continue;
    }
    if (piece.space) {
      // Spaces at the start of a line are dropped; between words they wait in spaces and are kept
      // only if the next word fits on the same line.
      if (!cur.empty()) {
        spaceWidth += piece.width;
        spaces.push_back(std::move(piece));
      }
      continue;
    }
    // Example: at width 10, "hello", a space and "world" give 5 + 1 + 5 = 11 > 10, so "world"
    // opens a new line and the space is dropped.
    if (curWidth + spaceWidth + piece.width <= width) {
      for (auto& s : spaces) cur.push_back(std::move(s));
      curWidth += spaceWidth + piece.width;
      spaces.clear();
      spaceWidth = 0;
      cur.push_back(std::move(piece));
      continue;
    }
    if (!cur.empty()) flush();
    spaces.clear();
    spaceWidth = 0;
    if (piece.width <= width) {
      curWidth = piece.width;
      cur.push_back(std::move(piece));
      continue;
    }
    // A word wider than the line is cut into chunks; each is flushed except the last, which stays
    // open for the following words.
    auto parts = chunks(piece.text, width);
    for (size_t k = 0; k < parts.size(); ++k) {
      int w = displayWidth(parts[k]);
      cur.push_back({std::move(parts[k]), w, piece.kind});
      curWidth = w;
      if (k + 1 < parts.size()) flush();
    }
  }
  if (!cur.empty() || lines.empty()) flush();
  return lines;
}

void Layout::paragraph(const std::vector<Span>& spans) {
  beginLeaf();
  for (const auto& line : wrap(spans, available())) emit(line);
  endLeaf();
}

void Layout::emitPlain(std::string_view text, const Style& style, int indent) {
  // Room is what the containers leave, minus the indent, and at least 1; the indent padding stays
  // unpainted.
  const int room = std::max(available() - indent, 1);
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (auto raw : splitView(trimTrailingNewline(text), '\n')) {
    std::string line = printable(expandTabs(raw));
    // Each source line is made printable after tab expansion, then cut into pieces of room cells,
    // with no word wrapping.
    for (const auto& part : chunks(line, room)) emit(pad + painter_.paint(style, part));
  }
}

void Layout::codeBlock(std::string_view code) {
  beginLeaf();
  emitPlain(code, styles_.codeBlock, kCodeIndent);
  endLeaf();
}

void Layout::rawBlock(std::string_view html) {
  beginLeaf();
  emitPlain(html, styles_.dim, 0);
  endLeaf();
}

void Layout::rule() {
  beginLeaf();
  emit(painter_.paint(styles_.dim, repeat("─", available())));
  endLeaf();
}

void Layout::table(const std::vector<std::vector<std::vector<Span>>>& rows, int headerRows,
                   const std::vector<Align>& aligns) {
  beginLeaf();
  size_t columns = aligns.size();
  // A row with more cells than there are alignments widens the table, and the extra columns align
  // left.
  for (const auto& row : rows) columns = std::max(columns, row.size());
  if (columns == 0) return endLeaf();

  std::vector<int> widths(columns, 1);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      int w = 0;
      for (const auto& p : piecesOf(row[c])) w += p.width;
      widths[c] = std::max(widths[c], w);
    }
  }
  const int gap = displayWidth(kColumnGap);
  const int room = available();
  auto total = [&] {
    int sum = gap * static_cast<int>(columns - 1);
    for (int w : widths) sum += w;
    return sum;
  };
  // Narrow the widest column until the table fits (or every column is thin).
  constexpr int kMinColumn = 3;
  // Example: with room 20, widths {10, 10} and a 3-cell gap total 23. Taking one cell from the
  // first widest column on each pass gives {9, 10}, {9, 9}, then {8, 9}, which fits.
  while (total() > room) {
    auto widest = std::max_element(widths.begin(), widths.end());
    if (*widest <= kMinColumn) break;
    --*widest;
  }

  const std::string sep = painter_.paint(styles_.dim, std::string(kColumnGap));
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::vector<std::string>> cells(columns);
    size_t height = 1;
    for (size_t c = 0; c < columns; ++c) {
      std::vector<Span> spans = c < rows[r].size() ? rows[r][c] : std::vector<Span>{};
      // Header cells are made strong on a copy, leaving the caller's spans unchanged.
      if (static_cast<int>(r) < headerRows) {
        for (auto& s : spans) s.kind.strong = true;
      }
      cells[c] = wrap(spans, widths[c]);
      height = std::max(height, cells[c].size());
    }
    for (size_t line = 0; line < height; ++line) {
      std::string out;
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) out += sep;
        std::string cell = line < cells[c].size() ? cells[c][line] : std::string();
        int pad = std::max(widths[c] - displayWidth(cell), 0);
        Align a = c < aligns.size() ? aligns[c] : Align::Left;
        // Center puts the odd cell on the right: pad 3 gives 1 space on the left and 2 on the
        // right.
        int left = a == Align::Right ? pad : a == Align::Center ? pad / 2 : 0;
        out += std::string(static_cast<size_t>(left), ' ') + cell +
               std::string(static_cast<size_t>(pad - left), ' ');
      }
      emit(out);
    }
    // The rule follows the last header row; "─┼─" is as wide as kColumnGap, so it lines up with
    // the column separators.
    if (static_cast<int>(r) + 1 == headerRows) {
      std::string rule;
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) rule += "─┼─";
        rule += repeat("─", widths[c]);
      }
      emit(painter_.paint(styles_.dim, rule));
    }
  }
  endLeaf();
}

std::string Layout::text() const { return join(lines_, "\n"); }

}  // namespace orvane::tui::md
