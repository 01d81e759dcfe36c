// The skill set compiled into the program (skills/<name>/SKILL.md, one
// directory per slash command) and the transformation that turns a skill into
// an Open Code command file or a Pi prompt template. Pure functions over
// constant data.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/skillTree.h"

namespace orvane::setup {

// Marks the end of what Open Code command files keep of a skill.
inline constexpr std::string_view kOpenCodeCutoff = "<!-- opencode:cutoff -->";

// Every embedded file, paths relative to skills/ ("orvane-review/SKILL.md"),
// in the order a directory walk sorted by name visits them.
std::vector<embedded::TreeFile> skillFiles();

// The skill directories' names, sorted.
std::vector<std::string> skillNames();

// The SKILL.md of a skill; empty when there is no such skill.
std::string_view skillText(std::string_view name);

// CR LF to LF; cut at the first cutoff marker (trailing blanks dropped, one
// newline added); no `name: ` lines in the front matter; no first `# ` line.
std::string stripForOpenCode(std::string_view content);
// A skill as a Pi prompt template: CR LF to LF, and of the front matter only
// the `description:` line, which Pi shows in its suggestion list.
std::string stripForPi(std::string_view content);
std::string stripNameFrontmatter(std::string_view content);
std::string stripFirstH1(std::string_view content);

}  // namespace orvane::setup
