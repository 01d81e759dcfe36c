// Prompt helpers of the interactive commands (init, uninstall).
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

#include "setup/prompt.h"

namespace orvane::cli {

// True only for an open stream whose descriptor is a character device.
bool isInteractive(std::FILE* stream);

// "y" or "yes", in any case, surrounded by any white space.
using setup::answeredYes;

// Whether standard input is a terminal; replaceable in tests.
extern std::function<bool()> stdinIsTerminal;

}  // namespace orvane::cli
