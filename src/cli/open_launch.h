// Starting the outside programs of the open commands: the user's editor,
// attached to the terminal and waited for, and a browser, started in a
// session of its own and left running (it is adopted by init at once, so
// it never lingers as our child). Single-threaded callers only (the second
// uses fork).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::cli {

// Runs argv[0] (looked up on PATH) with the caller's standard input, output
// and error and waits for it; the terminal's interrupt goes to the child
// alone meanwhile. Errors: `exec: "sh": executable file not found in $PATH`,
// "exit status 2", "signal: killed".
Result<> runAttached(const std::vector<std::string>& argv);

// Starts the program at `path` with `argv` (argv[0] included), standard
// streams on /dev/null, without waiting for it. Errors: the program could
// not be started ("fork/exec /usr/bin/x: permission denied").
Result<> startDetached(const std::string& path, const std::vector<std::string>& argv);

}  // namespace orvane::cli
