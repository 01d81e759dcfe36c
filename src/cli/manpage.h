// Manual pages in roff, generated from the command table like the help pages
// so the two cannot drift: orvane(1) with every command, flag and help text,
// and one page per command, orvane-<command>(1). The build writes them with
// the hidden `man-pages` command of the built program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace orvane::cli {

struct ManPage {
  std::string fileName;  // "orvane.1", "orvane-open-tui.1"
  std::string text;
};

// `text` as roff input: backslashes, hyphens, quotes, backticks and
// non-ASCII characters escaped, and a line starting with a dot kept from
// being read as a request.
std::string roffEscape(std::string_view text);

// The page of the root first, then one per listed command, depth first.
// Hidden commands get no page and no mention.
std::vector<ManPage> manPages(const CommandSpec& root);

// `man-pages <directory>`: writes every page into the directory.
CommandSpec manPagesCommand();

}  // namespace orvane::cli
