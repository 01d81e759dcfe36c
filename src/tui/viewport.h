// A scrollable window onto a block of text lines: the detail screen's
// description. It holds the lines, a size and a scroll position, and scrolls
// with the usual keys (up/k, down/j, pgup/b, pgdown/f/space, u/ctrl+u,
// ctrl+d, home/g, end/G). Value type; not thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tui/keys.h"

namespace orvane::tui {

class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height) : width_(width), height_(height) {}

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  void setWidth(int width) { width_ = width; }
  void setHeight(int height);

  // Replaces the lines; a scroll position past the new end moves to the end.
  void setContent(const std::string& content);
  void gotoTop() { yOffset_ = 0; }
  void gotoBottom() { yOffset_ = maxYOffset(); }
  void scrollDown(int lines);
  void scrollUp(int lines);
  // Scrolls for the viewport's keys; other keys do nothing.
  void handleKey(const Key& key);

  [[nodiscard]] int yOffset() const { return yOffset_; }
  [[nodiscard]] bool atTop() const { return yOffset_ <= 0; }
  [[nodiscard]] bool atBottom() const { return yOffset_ >= maxYOffset(); }
  // The visible lines, padded with empty lines to the height.
  [[nodiscard]] std::vector<std::string> page() const;
  // page() joined by "\n".
  [[nodiscard]] std::string view() const;

 private:
  [[nodiscard]] int maxYOffset() const;

  int width_ = 0;
  int height_ = 0;
  int yOffset_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace orvane::tui
