// Styles of the terminal board: adaptive colours (one value for light and one
// for dark backgrounds), text attributes and inner padding, painted as SGR
// escape sequences for the terminal at hand. The Painter knows the
// terminal's background and colour depth: 24-bit, the 256-colour palette
// (terminals that do not announce true colour), attributes only (NO_COLOR)
// or nothing at all (plain text, for tests and dumb terminals).
// Values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::tui {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#rrggbb" at compile time.
consteval Rgb hex(const char (&text)[8]) {
  auto nibble = [](char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  auto byte = [&](int i) {
    return static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  };
  return Rgb{byte(1), byte(3), byte(5)};
}

struct AdaptiveColor {
  Rgb light;
  Rgb dark;
};

struct Style {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  std::optional<AdaptiveColor> fg;
  std::optional<AdaptiveColor> bg;
  // Blank cells inside the style, on its background.
  int padLeft = 0;
  int padRight = 0;

  [[nodiscard]] Style on(const AdaptiveColor& background) const {
    Style s = *this;
    s.bg = background;
    return s;
  }
};

enum class ColorProfile { Plain, NoColor, Ansi256, TrueColor };

enum class Background { Dark, Light };

class Painter {
 public:
  Painter() = default;
  Painter(ColorProfile profile, Background background)
      : profile_(profile), background_(background) {}

  // `text` in `style`, followed by a reset when any attribute was set.
  [[nodiscard]] std::string paint(const Style& style, std::string_view text) const;
  // The SGR sequence that switches `style` on ("" when it sets nothing).
  [[nodiscard]] std::string open(const Style& style) const;

  [[nodiscard]] bool dark() const { return background_ == Background::Dark; }
  [[nodiscard]] ColorProfile profile() const { return profile_; }

 private:
  ColorProfile profile_ = ColorProfile::Plain;
  Background background_ = Background::Dark;
};

// The nearest colour of the xterm 256-colour palette (cube or grey ramp).
int toAnsi256(Rgb color);

}  // namespace orvane::tui
