// Drawing the board model as the text of one screen: the connecting screen,
// the board list, the task detail, the agent picker and the discard
// confirmation, with the board's styles. Every function is pure: it reads
// its arguments and changes nothing. Text from the snapshot is made
// printable before it is drawn. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/model.h"
#include "tui/style.h"

namespace orvane::tui {

// The board's styles (light value / dark value).
struct BoardStyles {
  Style title, cursor, done, doing, review, high, medium, low, doneChip, dim, rule, errorBadge,
      okBadge;
  AdaptiveColor selection;
};
const BoardStyles& boardStyles();

// The whole screen; empty until the terminal size is known.
std::string renderView(const Model& m);

std::string connectingView();
std::string normalView(const Model& m);
std::string topBar(const Model& m);
std::string listsView(const Model& m);
std::string detailModalView(const Model& m);
std::string agentPickerView(const Model& m);
std::string confirmModalView(const Model& m);

// The rows [start, end) around the cursor that fit `budget` lines (headers
// take two, tasks one), two lines kept for the "more" counts.
std::pair<int, int> windowByLineBudget(const std::vector<FlatItem>& flat, int cursor, int budget);

std::string renderTaskRow(const Painter& p, bool selected, int width, const Task& task);
// The status marker, on `bg` when given.
std::string statusMarker(const Painter& p, std::string_view status,
                         const std::optional<AdaptiveColor>& bg = std::nullopt);
// The priority dot ("●"; green for a done task) or a blank, on `bg` when given.
std::string priorityChipBG(const Painter& p, std::string_view priority, std::string_view status,
                           const std::optional<AdaptiveColor>& bg = std::nullopt);
std::string priorityLabel(const Painter& p, std::string_view priority);
// `text` cut to `n` cells ending in "…" when wider; unchanged when n < 2.
std::string truncateRow(std::string_view text, int n);
// Every line prefixed with two spaces.
std::string indent(std::string_view text);
std::string taskHeaderBlock(const Painter& p, int width, const Task& task);
std::string detailHelp(bool connected, const Task& task);
std::string renderPickerRow(const Painter& p, std::string_view label, std::string_view hint,
                            bool selected, int width);
std::string footerLine(const Model& m, std::string_view left);
std::string statusLine(const Model& m);

}  // namespace orvane::tui
