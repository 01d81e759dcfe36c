/*
 * Turns the board model into the text of one screen. renderView picks the screen from the mode.
 * The board screen stacks a top bar, a rule, the task lists windowed around the cursor, a rule and
 * a footer. The detail, picker and confirm screens instead stack the task's header block, rules, a
 * body and the footer. Selected task and picker rows sit on the selection background, padded to
 * the full width, and footerLine puts help text on the left and the status badge at the right
 * edge.
 */
#include "tui/view.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "tui/text.h"

namespace orvane::tui {
namespace {

// Separator between top-bar parts, help items and header-block fields; the scroll hints repeat the
// same spacing inline.
constexpr std::string_view kSep = "  ·  ";
// Modal screens are drawn at least this wide, so a 10-column terminal still gets 24-column rules
// and header lines.
constexpr int kMinModalWidth = 24;

std::string rule(const Painter& p, int width) {
  return p.paint(boardStyles().rule, repeat("─", std::max(width, 1)));
}

// Without a background the style is used as is, so unselected rows keep the terminal's own
// background.
Style onBg(const Style& s, const std::optional<AdaptiveColor>& bg) { return bg ? s.on(*bg) : s; }

// No hint when the content fits (both at top and at bottom); otherwise the arrow points to where
// more text lies.
std::string scrollHint(const Viewport& vp) {
  if (vp.atTop() && vp.atBottom()) return "";
  if (vp.atTop()) return "  ·  ↓ more";
  if (vp.atBottom()) return "  ·  ↑ more";
  return "  ·  ↕ more";
}

// The first `count` lines of the viewport's page.
std::string previewLines(const Viewport& vp, int count) {
  auto page = vp.page();
  // Only ever shortens the page, which is already padded to the viewport's height; a negative
  // count leaves nothing.
  if (count < static_cast<int>(page.size())) page.resize(static_cast<size_t>(std::max(count, 0)));
  return join(page, "\n");
}

std::string agentLabel(const Agent& a) { return printable(a.label.empty() ? a.id : a.label); }

}  // namespace

const BoardStyles& boardStyles() {
  static const BoardStyles styles{
      .title = {.bold = true, .fg = AdaptiveColor{hex("#1e3a8a"), hex("#60a5fa")}},
      .cursor = {.bold = true, .fg = AdaptiveColor{hex("#1e3a8a"), hex("#60a5fa")}},
      .done = {.fg = AdaptiveColor{hex("#6b7280"), hex("#6b7280")}},
      .doing = {.fg = AdaptiveColor{hex("#b45309"), hex("#fbbf24")}},
      .review = {.fg = AdaptiveColor{hex("#7c3aed"), hex("#c4b5fd")}},
      .high = {.bold = true, .fg = AdaptiveColor{hex("#ff3b30"), hex("#ff453a")}},
      .medium = {.fg = AdaptiveColor{hex("#ff9500"), hex("#ff9f0a")}},
      .low = {.fg = AdaptiveColor{hex("#d1d1d6"), hex("#48484a")}},
      .doneChip = {.fg = AdaptiveColor{hex("#34c759"), hex("#30d158")}},
      .dim = {.fg = AdaptiveColor{hex("#6b7280"), hex("#6b7280")}},
      .rule = {.fg = AdaptiveColor{hex("#d1d5db"), hex("#4b5563")}},
      .errorBadge = {.fg = AdaptiveColor{hex("#991b1b"), hex("#fecaca")},
                     .bg = AdaptiveColor{hex("#fee2e2"), hex("#7f1d1d")},
                     .padLeft = 1,
                     .padRight = 1},
      .okBadge = {.fg = AdaptiveColor{hex("#166534"), hex("#bbf7d0")},
                  .bg = AdaptiveColor{hex("#dcfce7"), hex("#14532d")},
                  .padLeft = 1,
                  .padRight = 1},
      .selection = AdaptiveColor{hex("#e5e7eb"), hex("#374151")},
  };
  return styles;
}

std::string renderView(const Model& m) {
  // The viewport gets its size with the first window size.
  if (m.detailVP.width() == 0) return "";
  // While disconnected with no tasks counted yet, the connecting screen replaces every mode.
  if (!m.connected && m.state->totalCount == 0) return connectingView();
  switch (m.mode) {
    case Mode::Normal:
      return normalView(m);
    case Mode::Detail:
      return detailModalView(m);
    case Mode::Picker:
      return agentPickerView(m);
    case Mode::Confirm:
      return confirmModalView(m);
  }
  return "";
}

std::string connectingView() { return "\n  connecting to orvane daemon…\n"; }

std::string topBar(const Model& m) {
  // The completed/total counts are always shown; branch and runner only when set, and the
  // disconnected marker only when not connected.
  std::vector<std::string> parts{
      fmt::format("orvane ({}/{})", m.state->completedCount, m.state->totalCount)};
  if (!m.state->branch.empty()) parts.push_back("branch: " + printable(m.state->branch));
  if (!m.state->runner.empty()) parts.push_back("runner: " + printable(m.state->runner));
  if (!m.connected) parts.push_back("○ disconnected");
  return "  " + m.painter.paint(boardStyles().title, join(parts, kSep));
}

std::string normalView(const Model& m) {
  std::string r = rule(m.painter, m.width);
  return topBar(m) + "\n" + r + "\n" + listsView(m) + "\n" + r + "\n" +
         footerLine(m, "↑↓:nav  enter:detail  q:quit");
}

// Grows the window from the cursor, one row up then one row down per pass, while the next row
// fits, keeping the cursor near the middle. Example: items H T T H T T T, cursor 4, budget 6 gives
// usable 4; start at 4 (used 1), add header 3 (used 3), add 5 (used 4): [3, 6).
std::pair<int, int> windowByLineBudget(const std::vector<FlatItem>& flat, int cursor, int budget) {
  const int n = static_cast<int>(flat.size());
  if (n == 0) return {0, 0};
  // An out-of-range cursor is pulled to the nearest item, so -2 behaves as 0 and 9 as the last
  // index.
  cursor = std::clamp(cursor, 0, n - 1);
  auto cost = [&](int i) { return flat[static_cast<size_t>(i)].isHeader ? 2 : 1; };
  // At least one line is usable, and the cursor's own row is always in the window even when its
  // cost exceeds that.
  const int usable = std::max(budget - 2, 1);
  int start = cursor, end = cursor + 1, used = cost(cursor);
  while (used < usable) {
    bool added = false;
    if (start > 0 && used + cost(start - 1) <= usable) {
      --start;
      used += cost(start);
      added = true;
    }
    if (end < n && used + cost(end) <= usable) {
      used += cost(end);
      ++end;
      added = true;
    }
    // Stops once neither side can grow: both ends are reached or the next row on each side costs
    // too much.
    if (!added) break;
  }
  return {start, end};
}

std::string listsView(const Model& m) {
  const BoardStyles& st = boardStyles();
  // A 16-row terminal gives a budget of 11; the floor of 4 still leaves two usable lines on very
  // short terminals.
  auto [start, end] = windowByLineBudget(m.flat, m.cursor, std::max(m.height - 5, 4));
  int above = 0, below = 0;
  for (int i = 0; i < static_cast<int>(m.flat.size()); ++i) {
    if (m.flat[static_cast<size_t>(i)].isHeader) continue;
    if (i < start) ++above;
    if (i >= end) ++below;
  }
  std::string out;
  if (above > 0) out += m.painter.paint(st.dim, fmt::format("  ↑ {} more above", above)) + "\n";
  for (int i = start; i < end; ++i) {
    const FlatItem& item = m.flat[static_cast<size_t>(i)];
    if (item.isHeader) {
      // Each header opens with a blank line, which is why windowByLineBudget charges headers two
      // lines.
      out += "\n  " + m.painter.paint(st.title, printable(item.listName)) + "\n";
    } else {
      out += renderTaskRow(m.painter, i == m.cursor, m.width, *item.task) + "\n";
    }
  }
  if (below > 0) out += m.painter.paint(st.dim, fmt::format("  ↓ {} more below", below));
  return out;
}

std::string statusMarker(const Painter& p, std::string_view status,
                         const std::optional<AdaptiveColor>& bg) {
  const BoardStyles& st = boardStyles();
  if (status == "doing") return p.paint(onBg(st.doing, bg), "[~]");
  if (status == "review") return p.paint(onBg(st.review, bg), "[?]");
  if (status == "done") return p.paint(onBg(st.done, bg), "[x]");
  return p.paint(onBg(Style{}, bg), "[ ]");
}

std::string priorityChipBG(const Painter& p, std::string_view priority, std::string_view status,
                           const std::optional<AdaptiveColor>& bg) {
  const BoardStyles& st = boardStyles();
  // A done task gets the green done dot whatever its priority.
  if (status == "done") return p.paint(onBg(st.doneChip, bg), "●");
  if (priority == "high") return p.paint(onBg(st.high, bg), "●");
  if (priority == "medium") return p.paint(onBg(st.medium, bg), "●");
  if (priority == "low") return p.paint(onBg(st.low, bg), "●");
  return p.paint(onBg(Style{}, bg), " ");
}

std::string priorityLabel(const Painter& p, std::string_view priority) {
  const BoardStyles& st = boardStyles();
  if (priority == "high") return p.paint(st.high, "high");
  if (priority == "medium") return p.paint(st.medium, "medium");
  if (priority == "low") return p.paint(st.low, "low");
  return p.paint(st.dim, "—");
}

std::string truncateRow(std::string_view text, int n) {
  // Widths under 2 leave no room for a character plus the ellipsis, so the text is returned whole.
  if (n < 2 || displayWidth(text) <= n) return std::string(text);
  return cutToWidth(text, n, "…");
}

std::string renderTaskRow(const Painter& p, bool selected, int width, const Task& task) {
  const BoardStyles& st = boardStyles();
  const int w = std::max(width, 4);
  const bool done = task.status == "done";
  const std::string title = printable(task.title);
  // Unselected rows carry no id and no padding; they end right after the title.
  if (!selected) {
    std::string prefix = "  " + priorityChipBG(p, task.priority, task.status) + "  " +
                         statusMarker(p, task.status) + "  ";
    // Nine cells are held back for the id and its spacing; at width 30 the ten-cell prefix leaves
    // 11 cells, so the title becomes "A title fa…".
    std::string cut = truncateRow(title, w - displayWidth(prefix) - 9);
    return prefix + (done ? p.paint(st.done, cut) : cut);
  }
  const AdaptiveColor& sel = st.selection;
  const Style bg = Style{}.on(sel);
  std::string prefix = p.paint(st.cursor.on(sel), "❯") + p.paint(bg, " ") +
                       priorityChipBG(p, task.priority, task.status, sel) + p.paint(bg, "  ") +
                       statusMarker(p, task.status, sel) + p.paint(bg, "  ");
  std::string cut = truncateRow(title, w - displayWidth(prefix) - 9);
  std::string row = prefix + p.paint(done ? st.done.on(sel) : bg, cut);
  const std::string id = printable(task.id);
  const int used = displayWidth(prefix) + displayWidth(cut);
  // At width 30, prefix plus title use 21 cells; with the six-cell id a1b2c3 the gap is 2, so
  // three spaces precede the id and the row fills 30 cells.
  const int gap = w - used - displayWidth(id) - 1;
  if (gap > 0) {
    row +=
        p.paint(bg, std::string(static_cast<size_t>(gap + 1), ' ')) + p.paint(st.dim.on(sel), id);
  } else if (w > used) {
    row += p.paint(bg, std::string(static_cast<size_t>(w - used), ' '));
  }
  return row;
}

std::string indent(std::string_view text) {
  std::string out;
  for (auto line : splitView(text, '\n')) {
    if (!out.empty()) out += '\n';
    out += "  ";
    out.append(line);
  }
  return out;
}

std::string taskHeaderBlock(const Painter& p, int width, const Task& task) {
  const BoardStyles& st = boardStyles();
  std::string first =
      p.paint(st.dim, printable(task.id)) + "  " + p.paint(st.title, printable(task.title));

  std::string label;
  if (task.status == "doing") {
    label = p.paint(st.doing, "doing");
  } else if (task.status == "review") {
    label = p.paint(st.review, "review");
  } else if (task.status == "done") {
    label = p.paint(st.done, "done");
  } else {
    label = "todo";
  }
  const std::string sep = p.paint(st.dim, std::string(kSep));
  std::string second = statusMarker(p, task.status) + " " + label + sep +
                       priorityChipBG(p, task.priority, task.status) + " " +
                       priorityLabel(p, task.priority) + sep + p.paint(st.dim, "list: ") +
                       printable(task.list);

  std::vector<std::string> tags;
  for (const auto& t : task.tags) tags.push_back(printable(t));
  std::string third = p.paint(st.dim, "branch: ") +
                      (task.branch.empty() ? p.paint(st.dim, "—") : printable(task.branch)) + sep +
                      p.paint(st.dim, "tags: ") +
                      (tags.empty() ? p.paint(st.dim, "—") : join(tags, ", "));
  // Lines two and three are cut to the modal width; the id and title line is left whole.
  return first + "\n" + truncateRow(second, width) + "\n" + truncateRow(third, width);
}

std::string detailHelp(bool connected, const Task& task) {
  std::vector<std::string> items{"↑↓:scroll", "← →:prev/next"};
  if (connected) {
    if (task.status == "todo") {
      items.push_back("enter:dispatch");
    } else if (task.status == "doing") {
      items.push_back("d:discard");
    } else if (task.status == "review") {
      items.push_back("a:approve");
      items.push_back("d:discard");
    }
  }
  items.push_back("esc:close");
  return join(items, kSep);
}

std::string detailModalView(const Model& m) {
  const Task* task = m.cursorTask();
  if (task == nullptr) return "";
  const int w = std::max(m.width, kMinModalWidth);
  std::string r = rule(m.painter, w);
  std::string out = indent(taskHeaderBlock(m.painter, w, *task)) + "\n" + r + "\n";
  if (m.detailVP.width() > 0) out += m.detailVP.view() + "\n";
  out += r + "\n";
  out += footerLine(m, m.painter.paint(boardStyles().dim,
                                       detailHelp(m.connected, *task) + scrollHint(m.detailVP)));
  return out;
}

std::string renderPickerRow(const Painter& p, std::string_view label, std::string_view hint,
                            bool selected, int width) {
  const BoardStyles& st = boardStyles();
  // Unselected rows are indented two spaces to line up with the cursor mark and space of the
  // selected row.
  if (!selected) return fmt::format("  {}  {}", label, p.paint(st.dim, hint));
  const Style bg = Style{}.on(st.selection);
  std::string row = p.paint(st.cursor.on(st.selection), "❯") + p.paint(bg, " ") +
                    p.paint(bg, label) + p.paint(bg, "  ") + p.paint(st.dim.on(st.selection), hint);
  // Pads the selected row to max(width, 4) cells so its background spans the line; a wider row is
  // left as is.
  int pad = std::max(width, 4) - displayWidth(row);
  if (pad > 0) row += p.paint(bg, std::string(static_cast<size_t>(pad), ' '));
  return row;
}

std::string agentPickerView(const Model& m) {
  const Task* task = m.cursorTask();
  if (task == nullptr) return "";
  const BoardStyles& st = boardStyles();
  const int w = std::max(m.width, kMinModalWidth);
  std::string r = rule(m.painter, w);
  std::vector<std::string> body;
  if (m.state->agents.empty()) {
    body.push_back("No agents configured.");
    body.push_back(
        m.painter.paint(st.dim, "Add an `agents:` entry to TODO.md frontmatter. esc to close."));
  } else {
    body.push_back(m.painter.paint(st.title, "Pick an agent:"));
    for (size_t i = 0; i < m.state->agents.size(); ++i) {
      const Agent& a = m.state->agents[i];
      // The agent's label, or its id when unlabelled, is the label and the id is the hint; the row
      // at pickerCursor is selected.
      body.push_back(renderPickerRow(m.painter, agentLabel(a), printable(a.id),
                                     static_cast<int>(i) == m.pickerCursor, w));
    }
  }
  // Seven fixed lines: three header lines, three rules and the footer. At height 12 with a
  // three-line body, 2 description lines are previewed.
  const int preview = std::max(m.height - static_cast<int>(body.size()) - 7, 0);
  std::string out = indent(taskHeaderBlock(m.painter, w, *task)) + "\n" + r + "\n" +
                    indent(join(body, "\n")) + "\n" + r + "\n";
  if (preview > 0) out += previewLines(m.detailVP, preview) + "\n";
  out += r + "\n";
  out += footerLine(m, m.painter.paint(st.dim, "↑↓:nav  ·  enter:confirm  ·  esc:cancel"));
  return out;
}

std::string confirmModalView(const Model& m) {
  const Task* task = m.cursorTask();
  if (task == nullptr) return "";
  const BoardStyles& st = boardStyles();
  const int w = std::max(m.width, kMinModalWidth);
  std::string r = rule(m.painter, w);
  // The body always has three lines, hence height - 10 below; confirmCursor 0 selects Cancel, 1
  // selects Discard task.
  std::vector<std::string> body{
      m.painter.paint(st.title, fmt::format("Discard {}?", printable(task->id))),
      renderPickerRow(m.painter, "Cancel", "esc / leave the worktree alone", m.confirmCursor == 0,
                      w),
      renderPickerRow(m.painter, "Discard task", "deletes worktree + branch, resets to [ ]",
                      m.confirmCursor == 1, w),
  };
  const int preview = std::max(m.height - 10, 0);
  std::string out = indent(taskHeaderBlock(m.painter, w, *task)) + "\n" + r + "\n" +
                    indent(join(body, "\n")) + "\n" + r + "\n";
  if (preview > 0) out += previewLines(m.detailVP, preview) + "\n";
  out += r + "\n";
  out += footerLine(m, m.painter.paint(st.dim, "↑↓:nav  ·  enter:confirm  ·  esc:cancel"));
  return out;
}

std::string statusLine(const Model& m) {
  if (m.statusMsg.empty()) return "";
  const BoardStyles& st = boardStyles();
  // Errors and successes use different badges, each padded one cell on both sides.
  return m.painter.paint(m.statusErr ? st.errorBadge : st.okBadge, printable(m.statusMsg));
}

std::string footerLine(const Model& m, std::string_view left) {
  std::string status = statusLine(m);
  // Two cells cover the leading indent. Width 60 with the 28-cell board help and no status leaves
  // 30 spaces, so the footer ends exactly at the edge.
  int gap = m.width - displayWidth(left) - displayWidth(status) - 2;
  // When help and badge do not fit, one space still separates them and the line runs past the
  // width.
  if (gap < 1) gap = 1;
  return "  " + std::string(left) + std::string(static_cast<size_t>(gap), ' ') + status;
}

}  // namespace orvane::tui
