#include "tui/screen.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "tui/text.h"

namespace orvane::tui {

std::string FrameWriter::render(std::string_view view, int width, int height) {
  std::vector<std::string> next;
  if (width > 0 && height > 0) {
    for (auto line : splitView(view, '\n')) {
      if (static_cast<int>(next.size()) == height) break;
      // A line as wide as the screen would wrap or scroll it.
      next.push_back(displayWidth(line) > width ? cutToWidth(line, width) : std::string(line));
    }
  }
  std::string out;
  if (clear_) {
    out += "\x1b[2J";
    clear_ = false;
  }
  for (size_t i = 0; i < next.size(); ++i) {
    if (i < lines_.size() && lines_[i] == next[i]) continue;
    out += fmt::format("\x1b[{};1H", i + 1);
    out += next[i];
    // Clearing from the last column would erase the line's last cell.
    if (displayWidth(next[i]) < width) out += "\x1b[0m\x1b[K";
  }
  if (next.size() < lines_.size()) out += fmt::format("\x1b[{};1H\x1b[0m\x1b[J", next.size() + 1);
  lines_ = std::move(next);
  return out;
}

}  // namespace orvane::tui
