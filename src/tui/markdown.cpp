/*
 * Converts markdown into wrapped terminal text. parse() builds a cmark-gfm tree with the table,
 * strikethrough, autolink and tasklist extensions attached. Renderer walks that tree with cmark's
 * iterator and turns enter and exit events into calls on md::Layout. Inline nodes become styled
 * spans, collected while a paragraph, heading or table cell is open; blocks, list markers and
 * tables go to the layout as they start or close. The renderer's counters and stacks rely on each
 * container's exit undoing its enter.
 */
#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "tui/markdown_layout.h"
#include "tui/text.h"

namespace orvane::tui {
namespace {

using md::Span;
using md::SpanKind;

// Matches the layout's margin; renderMarkdown raises any narrower width to kMargin + 1, so at
// least one cell is left for text.
constexpr int kMargin = 2;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

Result<std::unique_ptr<cmark_node, NodeDeleter>> parse(std::string_view text) {
  static std::once_flag registered;
  // call_once registers the extensions a single time, even when several threads render at once.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
  if (!parser) return fail("markdown: cannot create parser");
  // An extension that cannot be found is skipped, and its syntax is then parsed as plain markdown.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return fail("markdown: parse failed");
  return doc;
}

// Whether a link's text already says where it goes (autolinks such as
// www.example.com, which gains a scheme, or a bare mail address).
bool sameTarget(std::string_view label, std::string_view url) {
  if (label == url) return true;
  for (std::string_view scheme : {"http://", "https://", "mailto:"}) {
    if (url.size() == scheme.size() + label.size() && url.starts_with(scheme) &&
        url.ends_with(label)) {
      return true;
    }
  }
  return false;
}

std::string_view typeName(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::string_view literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// The inline formatting in effect while walking a paragraph.
struct InlineState {
  // These are counts rather than flags, so closing an inner emphasis inside another leaves the
  // outer one in effect.
  int emph = 0, strong = 0, strike = 0, link = 0;
  [[nodiscard]] SpanKind kind() const {
    return SpanKind{.emph = emph > 0, .strong = strong > 0, .strike = strike > 0, .link = link > 0};
  }
};

struct TableState {
  // Rows of cells, each cell holding its spans; headerRows counts the rows that came from
  // table_header nodes.
  std::vector<std::vector<std::vector<Span>>> rows;
  int headerRows = 0;
  std::vector<md::Align> aligns;
};

class Renderer {
 public:
  Renderer(int width, const Painter& painter) : out_(width, painter) {}

  Result<std::string> run(cmark_node* doc) {
    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc));
    if (!iter) return fail("markdown: cannot walk document");
    cmark_event_type ev;
    // Container nodes give an enter and an exit event, while leaf nodes such as text, code and
    // code blocks give only enter, which is why enter() handles leaves.
    while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (ev == CMARK_EVENT_ENTER) {
        enter(node);
      } else if (ev == CMARK_EVENT_EXIT) {
        exit(node);
      }
    }
    return out_.text();
  }

 private:
  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        // Starts a fresh span buffer; add() records text only while inParagraph_ is set, and
        // exit() hands the buffer to the layout.
        spans_.clear();
        inParagraph_ = true;
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        out_.blockStart();
        out_.push(md::Container::blockQuote());
        return;
      case CMARK_NODE_LIST: {
        // Each list pushes its own state, so a nested list numbers from its own start, and the
        // outer list resumes its count after the nested one closes.
        int start = cmark_node_get_list_start(node);
        lists_.push_back({cmark_node_get_list_type(node) == CMARK_ORDERED_LIST,
                          cmark_node_get_list_tight(node) != 0, start, 0,
                          cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM});
        return;
      }
      case CMARK_NODE_ITEM:
        enterItem(node);
        return;
      case CMARK_NODE_CODE_BLOCK:
        out_.codeBlock(literal(node));
        return;
      case CMARK_NODE_HTML_BLOCK:
        out_.rawBlock(literal(node));
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        out_.rule();
        return;
      case CMARK_NODE_TEXT:
        add(literal(node), inline_.kind());
        return;
      case CMARK_NODE_CODE: {
        SpanKind k = inline_.kind();
        k.code = true;
        add(literal(node), k);
        return;
      }
      case CMARK_NODE_HTML_INLINE: {
        SpanKind k = inline_.kind();
        k.dim = true;
        add(literal(node), k);
        return;
      }
      case CMARK_NODE_SOFTBREAK:
        add(" ", inline_.kind());
        return;
      case CMARK_NODE_LINEBREAK:
        // A hard break bypasses add() and the inline styles; the layout turns it into a forced
        // line end.
        spans_.push_back(Span{.text = "\n", .kind = SpanKind{.hardBreak = true}});
        return;
      case CMARK_NODE_EMPH:
        ++inline_.emph;
        return;
      case CMARK_NODE_STRONG:
        ++inline_.strong;
        return;
      case CMARK_NODE_LINK:
        ++inline_.link;
        // Remembers where the link text begins, so exit() can rebuild the label from the spans
        // after it.
        linkStart_.push_back(spans_.size());
        return;
      case CMARK_NODE_IMAGE:
        // The image prefix is added before the start is recorded, so it is not part of the label
        // compared with the url.
        add("image: ", SpanKind{.dim = true});
        linkStart_.push_back(spans_.size());
        return;
      default:
        enterExtension(node);
        return;
    }
  }

  // A list item: its marker, and no blank line before it in a tight list.
  void enterItem(cmark_node* node) {
    std::string marker;
    if (!lists_.empty()) {
      auto& list = lists_.back();
      // Items of a tight list follow each other, and a tight item's
      // sublist follows its text, without blank lines.
      bool nestedInTight = lists_.size() >= 2 && lists_[lists_.size() - 2].tight;
      // In a tight list, the second and later items cancel the pending blank line, and so does the
      // first item of a tight list nested in a tight list. Items of a loose list keep the blank,
      // as does the first item of a tight list that is not nested in a tight one.
      if (list.tight && (list.index > 0 || nestedInTight)) out_.cancelBlank();
      // Example: an ordered list starting at 3 with a ')' delimiter gives "3) ", then "4) ".
      marker = list.ordered ? fmt::format("{}{} ", list.start + list.index, list.paren ? ")" : ".")
                            : "• ";
      ++list.index;
    } else {
      marker = "• ";
    }
    if (typeName(node) == "tasklist") {
      // The checkbox joins the marker, so continuation lines indent past it too.
      marker += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "[x] " : "[ ] ";
    }
    out_.push(md::Container::item(marker));
  }

  // The nodes of the extensions, known by name: strikethrough and tables.
  void enterExtension(cmark_node* node) {
    std::string_view name = typeName(node);
    if (name == "strikethrough") {
      ++inline_.strike;
    } else if (name == "table") {
      table_ = TableState{};
      uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
      const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
      for (uint16_t i = 0; i < columns; ++i) {
        // Each column's alignment arrives as a byte: 'r' and 'c' select right and center, and
        // anything else, or a missing array, gives left.
        char a = aligns != nullptr ? static_cast<char>(aligns[i]) : 0;
        table_.aligns.push_back(a == 'r'   ? md::Align::Right
                                : a == 'c' ? md::Align::Center
                                           : md::Align::Left);
      }
    } else if (name == "table_header" || name == "table_row") {
      if (name == "table_header") ++table_.headerRows;
      table_.rows.emplace_back();
    } else if (name == "table_cell") {
      spans_.clear();
      inParagraph_ = true;
    }
  }

  void exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        out_.paragraph(spans_);
        inParagraph_ = false;
        return;
      case CMARK_NODE_HEADING: {
        int level = cmark_node_get_heading_level(node);
        // The level is stamped on every span, so the layout styles the whole heading, including
        // any emphasis and code inside it.
        for (auto& s : spans_) s.kind.heading = level;
        out_.paragraph(spans_);
        inParagraph_ = false;
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        out_.pop();
        out_.blockEnd();
        return;
      case CMARK_NODE_ITEM:
        out_.pop();
        return;
      case CMARK_NODE_LIST:
        if (!lists_.empty()) lists_.pop_back();
        out_.blockEnd();
        return;
      case CMARK_NODE_EMPH:
        --inline_.emph;
        return;
      case CMARK_NODE_STRONG:
        --inline_.strong;
        return;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        // Links and images share this path; only links decrement the counter, since images never
        // raised it.
        if (cmark_node_get_type(node) == CMARK_NODE_LINK) --inline_.link;
        size_t from = linkStart_.empty() ? 0 : linkStart_.back();
        if (!linkStart_.empty()) linkStart_.pop_back();
        const char* url = cmark_node_get_url(node);
        std::string label;
        for (size_t i = from; i < spans_.size(); ++i) label += spans_[i].text;
        if (url != nullptr && *url != '\0' && !sameTarget(label, url)) {
          add(" (" + std::string(url) + ")", SpanKind{.dim = true});
        }
        return;
      }
      default:
        break;
    }
    std::string_view name = typeName(node);
    if (name == "strikethrough") {
      --inline_.strike;
    } else if (name == "table_cell") {
      // The guard covers a cell seen before any row; the cell's spans are copied into the last row
      // and the buffer is cleared.
      if (!table_.rows.empty()) table_.rows.back().push_back(spans_);
      spans_.clear();
      inParagraph_ = false;
    } else if (name == "table") {
      out_.table(table_.rows, table_.headerRows, table_.aligns);
      table_ = TableState{};
    }
  }

  void add(std::string_view text, SpanKind kind) {
    // Text outside a paragraph, heading or table cell has nowhere to go and is dropped;
    // printable() runs on everything that is kept.
    if (!inParagraph_) return;
    spans_.push_back(Span{.text = printable(text), .kind = kind});
  }

  // index counts the items already begun, so the next ordered marker is start + index.
  struct ListState {
    bool ordered;
    bool tight;
    int start;
    int index;
    bool paren;
  };

  md::Layout out_;
  std::vector<Span> spans_;
  bool inParagraph_ = false;
  InlineState inline_;
  std::vector<ListState> lists_;
  std::vector<size_t> linkStart_;
  TableState table_;
};

}  // namespace

Result<std::string> renderMarkdown(std::string_view markdown, int width, const Painter& painter) {
  try {
    auto doc = parse(markdown);
    if (!doc) return fail(doc.error());
    // Example: a width of 0 or 1 becomes 3 (kMargin + 1), leaving one cell beside the margin.
    Renderer renderer(std::max(width, kMargin + 1), painter);
    return renderer.run(doc->get());
  } catch (const std::bad_alloc&) {
    return fail("markdown: out of memory");
  }
}

}  // namespace orvane::tui
