// Frame output that redraws only what changed: given the text of a whole
// screen, the bytes that turn the previous frame into it. Lines are cut to
// the terminal's width (so nothing wraps) and to its height; a line that
// did not change is not sent again. Not thread-safe: one per terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::tui {

class FrameWriter {
 public:
  // The bytes that show `view` on a `width` x `height` screen.
  std::string render(std::string_view view, int width, int height);
  // The next render repaints the whole screen (after a resize).
  void invalidate() {
    lines_.clear();
    clear_ = true;
  }

 private:
  std::vector<std::string> lines_;
  bool clear_ = true;
};

}  // namespace orvane::tui
