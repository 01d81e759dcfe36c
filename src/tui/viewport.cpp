/*
 * Keeps the scroll offset of a list of text lines between 0 and the largest offset that still
 * fills the page. setHeight re-clamps after a resize, and page pads past the end with empty lines
 * up to the height.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "base/strings.h"

namespace orvane::tui {

void Viewport::setHeight(int height) {
  height_ = height;
  // A taller page lowers the largest offset: 23 lines at height 5 allow 18, at height 10 only 13.
  yOffset_ = std::min(yOffset_, maxYOffset());
}

void Viewport::setContent(const std::string& content) {
  lines_ = split(content, '\n');
  if (yOffset_ > static_cast<int>(lines_.size()) - 1) gotoBottom();
}

int Viewport::maxYOffset() const { return std::max(0, static_cast<int>(lines_.size()) - height_); }

void Viewport::scrollDown(int lines) {
  if (lines <= 0) return;
  yOffset_ = std::min(yOffset_ + lines, maxYOffset());
}

void Viewport::scrollUp(int lines) {
  if (lines <= 0) return;
  yOffset_ = std::max(yOffset_ - lines, 0);
}

void Viewport::handleKey(const Key& key) {
  const std::string& k = key.name;
  // At least one line, so a one-line viewport still scrolls.
  int half = std::max(height_ / 2, 1);
  if (k == "down" || k == "j") {
    scrollDown(1);
  } else if (k == "up" || k == "k") {
    scrollUp(1);
  } else if (k == "pgdown" || k == "f" || k == " ") {
    scrollDown(std::max(height_, 1));
  } else if (k == "pgup" || k == "b") {
    scrollUp(std::max(height_, 1));
  } else if (k == "ctrl+d") {
    scrollDown(half);
  } else if (k == "u" || k == "ctrl+u") {
    scrollUp(half);
  } else if (k == "home" || k == "g") {
    gotoTop();
  } else if (k == "end" || k == "G") {
    gotoBottom();
  }
}

std::vector<std::string> Viewport::page() const {
  std::vector<std::string> out;
  // A negative height yields an empty page.
  int h = std::max(height_, 0);
  out.reserve(static_cast<size_t>(h));
  for (int i = 0; i < h; ++i) {
    size_t line = static_cast<size_t>(yOffset_ + i);
    out.push_back(line < lines_.size() ? lines_[line] : std::string());
  }
  return out;
}

std::string Viewport::view() const { return join(page(), "\n"); }

}  // namespace orvane::tui
