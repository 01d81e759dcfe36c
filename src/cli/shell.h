// The command-line shell: parses the arguments against the command table,
// handles help and --version, enforces argument rules and runs the command.
// Only main prints the returned error.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::cli {

// `args` are the process arguments without the program name.
Result<> execute(const std::vector<std::string>& args);

}  // namespace orvane::cli
