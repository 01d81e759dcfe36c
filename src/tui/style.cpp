/*
 * Converts colours for terminals without 24-bit support and builds SGR sequences: open joins
 * attribute codes and foreground and background colour codes with ';', taking the colour's light
 * or dark variant, and paint wraps padded text in that sequence and a reset.
 */
#include "tui/style.h"

#include <fmt/format.h>

namespace orvane::tui {
namespace {

constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

// Maps a channel to the nearest of the six cube levels: below 48 gives 0, below 115 gives 95, and
// 200 gives (200 - 35) / 40 = 4, level 215.
int cubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

int distance(Rgb a, int r, int g, int b) {
  int dr = a.r - r, dg = a.g - g, db = a.b - b;
  return dr * dr + dg * dg + db * db;
}

}  // namespace

int toAnsi256(Rgb c) {
  int ri = cubeIndex(c.r), gi = cubeIndex(c.g), bi = cubeIndex(c.b);
  int cr = kCubeLevels[ri], cg = kCubeLevels[gi], cb = kCubeLevels[bi];
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int average = (c.r + c.g + c.b) / 3;
  int greyIndex = average > 238 ? 23 : (average - 3) / 10;
  if (greyIndex < 0) greyIndex = 0;
  int grey = 8 + 10 * greyIndex;
  // The grey ramp entry, value 8 + 10 × index, is used only when strictly closer than the cube
  // colour; ties keep the cube.
  return distance(c, grey, grey, grey) < distance(c, cr, cg, cb) ? 232 + greyIndex : cube;
}

std::string Painter::open(const Style& style) const {
  if (profile_ == ColorProfile::Plain) return {};
  std::string codes;
  auto add = [&](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (style.bold) add("1");
  if (style.italic) add("3");
  if (style.underline) add("4");
  if (style.strikethrough) add("9");
  // NoColor reaches neither branch, so it gets attributes only.
  auto color = [&](const std::optional<AdaptiveColor>& c, int base) {
    if (!c) return;
    Rgb v = dark() ? c->dark : c->light;
    if (profile_ == ColorProfile::TrueColor) {
      add(fmt::format("{};2;{};{};{}", base, v.r, v.g, v.b));
    } else if (profile_ == ColorProfile::Ansi256) {
      add(fmt::format("{};5;{}", base, toAnsi256(v)));
    }
  };
  color(style.fg, 38);
  color(style.bg, 48);
  if (codes.empty()) return {};
  return "\x1b[" + codes + "m";
}

std::string Painter::paint(const Style& style, std::string_view text) const {
  std::string body;
  body.reserve(text.size() + static_cast<size_t>(style.padLeft + style.padRight));
  body.append(static_cast<size_t>(std::max(style.padLeft, 0)), ' ');
  body.append(text);
  body.append(static_cast<size_t>(std::max(style.padRight, 0)), ' ');
  std::string on = open(style);
  if (on.empty()) return body;
  return on + body + "\x1b[0m";
}

}  // namespace orvane::tui
