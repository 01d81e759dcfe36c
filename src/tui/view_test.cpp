/*
 * Checks the screens by exact text. Models are built from the shared board snapshot at a chosen
 * width and height, keys are fed through press, and m.view() is compared with rows joined by
 * lines. The plain Painter emits no colour, so expected rows are bare text, and the padding spaces
 * on selected rows and footers are part of each expectation. Further tests pin down
 * windowByLineBudget case by case, row truncation and id placement, the scroll hints, and drawing
 * odd titles on tiny terminals.
 */
#include "tui/view.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/screen.h"
#include "tui/test_board.h"
#include "tui/text.h"

namespace orvane::tui {
namespace {

using testing::boardModel;
using testing::boardSnapshot;

// Each space-separated key name is sent as one key message, in order.
void press(Model& m, const std::string& keys) {
  for (const auto& k : split(keys, ' ')) m.update(KeyMsg{Key{k}});
}

std::string lines(std::initializer_list<std::string_view> rows) {
  std::string out;
  for (auto r : rows) {
    if (!out.empty()) out += '\n';
    out.append(r);
  }
  return out;
}

const std::string kRule60 = repeat("─", 60);

// Height 16 gives a budget of 11 (9 usable), and the seven flat items cost exactly 9, so every row
// shows with no "more" counts; only the cursor row carries its id and is padded to 60 columns.
TEST(View, BoardScreen) {
  Model m = boardModel(boardSnapshot(), 60, 16);
  EXPECT_EQ(m.view(), lines({
                          "  orvane (1/5)  ·  branch: main  ·  runner: tmux",
                          kRule60,
                          "",
                          "  Backend",
                          "❯ ●  [ ]  Add API                                     a1b2c3",
                          "  ●  [~]  Fix login",
                          "  ●  [?]  Write docs",
                          "",
                          "  Frontend",
                          "  ●  [x]  Ship page",
                          "     [ ]  Polish",
                          "",
                          kRule60,
                          "  ↑↓:nav  enter:detail  q:quit                              ",
                      }));
}

TEST(View, DetailPickerAndConfirmScreens) {
  Model m = boardModel(boardSnapshot(), 60, 12);
  press(m, "enter");
  EXPECT_EQ(m.view(), lines({
                          "  a1b2c3  Add API",
                          "  [ ] todo  ·  ● high  ·  list: Backend",
                          "  branch: task/a1b2c3-add-api  ·  tags: api, v2",
                          kRule60,
                          "  Build the endpoint.",
                          "",
                          "",
                          "",
                          "",
                          kRule60,
                          "  ↑↓:scroll  ·  ← →:prev/next  ·  enter:dispatch  ·  esc:close ",
                      }));
  press(m, "enter down");
  EXPECT_EQ(m.view(), lines({
                          "  a1b2c3  Add API",
                          "  [ ] todo  ·  ● high  ·  list: Backend",
                          "  branch: task/a1b2c3-add-api  ·  tags: api, v2",
                          kRule60,
                          "  Pick an agent:",
                          "    Claude  claude",
                          "  ❯ codex  codex                                              ",
                          kRule60,
                          "  Build the endpoint.",
                          "",
                          kRule60,
                          "  ↑↓:nav  ·  enter:confirm  ·  esc:cancel                   ",
                      }));
  // These keys end on the discard prompt for the next task, Fix login, which is doing; Cancel is
  // selected first and it has no description to preview.
  press(m, "esc n d");
  EXPECT_EQ(m.view(), lines({
                          "  b2c3d4  Fix login",
                          "  [~] doing  ·  ● medium  ·  list: Backend",
                          "  branch: —  ·  tags: —",
                          kRule60,
                          "  Discard b2c3d4?",
                          "  ❯ Cancel  esc / leave the worktree alone                    ",
                          "    Discard task  deletes worktree + branch, resets to [ ]",
                          kRule60,
                          "",
                          "",
                          kRule60,
                          "  ↑↓:nav  ·  enter:confirm  ·  esc:cancel                   ",
                      }));
}

TEST(View, DetailScrollHints) {
  Snapshot s = boardSnapshot();
  std::string description;
  for (int i = 1; i <= 12; ++i) description += "Line " + std::to_string(i) + "\n\n";
  s.lists[0].tasks[0].description = description;
  Model m = boardModel(s, 100, 12);  // a page of 5 lines out of 23
  press(m, "enter");
  auto footer = [&] { return split(m.view(), '\n').back(); };
  // At the top only the downward hint shows, and the footer is padded out to 100 columns.
  EXPECT_EQ(footer(), "  ↑↓:scroll  ·  ← →:prev/next  ·  enter:dispatch  ·  esc:close  ·  ↓ more" +
                          std::string(27, ' '));
  EXPECT_EQ(split(m.view(), '\n')[4], "  Line 1");
  press(m, "j j");
  EXPECT_EQ(split(m.view(), '\n')[4], "  Line 2");
  EXPECT_TRUE(footer().find("·  ↕ more") != std::string::npos);
  press(m, "G");
  EXPECT_TRUE(footer().find("·  ↑ more") != std::string::npos);
  EXPECT_EQ(split(m.view(), '\n')[8], "  Line 12");
  press(m, "g n");  // another task: back to the top of its own text
  EXPECT_EQ(m.detailVP.yOffset(), 0);
  EXPECT_TRUE(footer().find("more") == std::string::npos);
}

TEST(View, ConnectingDisconnectedAndStatus) {
  Model m(std::make_shared<const Client>("http://127.0.0.1:1/api/x"), testing::idleConnection(),
          Painter());
  EXPECT_EQ(m.view(), "");  // no size yet
  m.update(WindowSizeMsg{60, 16});
  EXPECT_EQ(m.view(), "\n  connecting to orvane daemon…\n");

  Model b = boardModel(boardSnapshot(), 60, 16);
  // A stream error leaves the model disconnected, which the top bar reports.
  b.update(StreamErrorMsg{Error("stream closed")});
  auto rows = split(b.view(), '\n');
  EXPECT_EQ(rows.front(), "  orvane (1/5)  ·  branch: main  ·  runner: tmux  ·  ○ disconnected");
  // The footer does not fit beside the status: exactly one space between.
  EXPECT_EQ(rows.back(),
            std::string("  ↑↓:nav  enter:detail  q:quit ") + " " + kDisconnected + " ");

  Model n = boardModel(boardSnapshot(), 90, 16);
  // A successful action leaves a status message that the footer draws as a padded badge at the
  // right.
  n.update(ActionResultMsg{.kind = "dispatch", .taskID = "a1b2c3"});
  EXPECT_EQ(split(n.view(), '\n').back(),
            "  ↑↓:nav  enter:detail  q:quit   dispatch queued for a1b2c3 — runs in your chat, "
            "not here ");
}

TEST(View, ShortTerminalShowsOnlyWhatFitsWithCounts) {
  Model m = boardModel(boardSnapshot(), 40, 8);
  // Three j presses from Add API land on Ship page; at height 8 the budget floor of 4 leaves two
  // usable lines, so the window is Ship page and Polish, with three tasks counted above.
  press(m, "j j j");
  EXPECT_EQ(m.view(), lines({
                          "  orvane (1/5)  ·  branch: main  ·  runner: tmux",
                          repeat("─", 40),
                          "  ↑ 3 more above",
                          "❯ ●  [x]  Ship page               d4e5f6",
                          "     [ ]  Polish",
                          "",
                          repeat("─", 40),
                          "  ↑↓:nav  enter:detail  q:quit          ",
                      }));
  press(m, "k k k");
  // Back on Add API the window is Add API and Fix login; Write docs, Ship page and Polish are
  // counted below.
  EXPECT_EQ(split(m.view(), '\n')[2], "❯ ●  [ ]  Add API                 a1b2c3");
  EXPECT_EQ(split(m.view(), '\n')[4], "  ↓ 3 more below");
}

TEST(View, WindowByLineBudget) {
  auto item = [](bool header) { return FlatItem{.isHeader = header}; };
  const std::vector<FlatItem> flat{item(true),  item(false), item(false), item(true),
                                   item(false), item(false), item(false)};
  struct Case {
    int cursor, budget, start, end;
  };
  // For example {6, 5, 4, 7}: usable 3, the window grows up to 5 and then to 4 while the end is
  // already 7. {-2, 4, 0, 1}: the cursor clamps to the header at 0, whose two lines fill the
  // usable 2.
  const Case cases[] = {
      {1, 4, 1, 3}, {1, 20, 0, 7}, {4, 6, 3, 6}, {6, 5, 4, 7}, {9, 3, 6, 7}, {-2, 4, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowByLineBudget(flat, c.cursor, c.budget), std::make_pair(c.start, c.end))
        << c.cursor << " " << c.budget;
  }
  EXPECT_EQ(windowByLineBudget({}, 3, 10), std::make_pair(0, 0));
}

TEST(View, TaskRows) {
  const Painter p;
  Task t = testing::task("a1b2c3", "A title far too long for this row", "todo", "high", "L");
  // At width 30 the ten-cell prefix leaves 30 - 10 - 9 = 11 cells for the title.
  EXPECT_EQ(renderTaskRow(p, false, 30, t), "  ●  [ ]  A title fa…");
  EXPECT_EQ(renderTaskRow(p, true, 30, t), "❯ ●  [ ]  A title fa…   a1b2c3");
  EXPECT_EQ(renderTaskRow(p, true, 40, t), "❯ ●  [ ]  A title far too long…   a1b2c3");
  // Below 21 columns titles are not cut, and a selected row whose title
  // leaves no room for the id leaves it out.
  Task s = testing::task("a1b2c3", "Add API", "review", "low", "L");
  // Width 20 leaves one cell for the title, below 2, so it stays whole; the id does not fit and
  // three spaces pad to 20.
  EXPECT_EQ(renderTaskRow(p, true, 20, s), "❯ ●  [?]  Add API   ");
  EXPECT_EQ(renderTaskRow(p, true, 12, s), "❯ ●  [?]  Add API");
  t.priority = "";
  EXPECT_EQ(renderTaskRow(p, false, 40, t), "     [ ]  A title far too long…");
  EXPECT_EQ(truncateRow("abc", 1), "abc");
  EXPECT_EQ(truncateRow("abcd", 3), "ab…");

  // Selected rows sit on the selection background from edge to edge.
  const Painter dark(ColorProfile::TrueColor, Background::Dark);
  t.status = "done";
  // A dark true-colour painter shows the escapes; the done chip must be painted over the selection
  // background.
  std::string row = renderTaskRow(dark, true, 40, t);
  EXPECT_EQ(displayWidth(row), 40);
  EXPECT_NE(row.find("\x1b[38;2;48;209;88;48;2;55;65;81m●"), std::string::npos);  // green dot
  EXPECT_EQ(priorityLabel(p, ""), "—");
  EXPECT_EQ(priorityChipBG(p, "urgent", "todo"), " ");
}

TEST(View, NarrowAndHostileInputStillDraws) {
  Snapshot s = boardSnapshot();
  // A huge title, a title with terminal escapes and an invalid byte, and a deeply nested
  // description.
  s.lists[0].tasks[0].title = std::string(10000, 'x');
  s.lists[0].tasks[1].title = "evil \x1b[2J\x1b]0;pwned\x07 \xff";
  s.lists[0].tasks[0].description = std::string(300, '>') + " deep\n\n- a\n  - b\n    - c";
  for (auto [w, h] : {std::pair{10, 3}, std::pair{1, 1}, std::pair{24, 5}, std::pair{200, 60}}) {
    Model m = boardModel(s, w, h);
    for (const char* keys : {"", "j", "k enter", "enter", "esc j enter d", "esc k enter"}) {
      if (*keys != '\0') press(m, keys);
      std::string screen = m.view();
      // No raw escape may come from the model's text; printable must remove them all.
      EXPECT_EQ(screen.find('\x1b'), std::string::npos) << keys;
      FrameWriter writer;
      std::string out = writer.render(screen, w, h);
      // Only cursor moves, clears and resets reach the terminal.
      for (size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
        size_t n = escapeLength(out, i);
        char last = out[i + n - 1];
        EXPECT_TRUE(last == 'H' || last == 'J' || last == 'K' || last == 'm') << out.substr(i, n);
      }
    }
  }
  // Modal screens keep 24 columns on a narrower terminal.
  Model m = boardModel(boardSnapshot(), 10, 20);
  press(m, "j enter");
  auto rows = split(m.view(), '\n');
  EXPECT_EQ(rows[3], repeat("─", 24));
  // The status line is cut to the 24-column modal width, ending in an ellipsis.
  EXPECT_EQ(rows[1], "  [~] doing  ·  ● medium …");
}

}  // namespace
}  // namespace orvane::tui
