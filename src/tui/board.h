// The terminal board as a program: takes over the terminal, finds out its
// colours, and runs the board model against the daemon's API at `baseURL`
// until the user quits. Blocks the calling thread.
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::tui {

// Errors: no terminal on standard input/output, or a terminal failure.
Result<> runTerminalBoard(const std::string& baseURL);

}  // namespace orvane::tui
