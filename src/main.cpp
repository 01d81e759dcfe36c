// Entry point: runs the command line and turns its result into the exit
// status. The only place a command's failure is printed.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include "cli/shell.h"

int main(int argc, char** argv) {
  // A closed stdout pipe (orvane logs | head) is an EPIPE, not a death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = orvane::cli::execute(args);
  std::fflush(stdout);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().message());
    return 1;
  }
  return 0;
}
