/*
 * Assembles the command tree once, serves it by reference, and implements the flag lookups on
 * Invocation and the positional-argument check. buildRoot hangs every subcommand under the root in
 * the order pushed. rootCommand caches that tree. checkArgs turns an ArgSpec and the given
 * arguments into success or a user-facing error.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/help.h"
#include "cli/manpage.h"

namespace orvane::cli {
namespace {

CommandSpec buildRoot() {
  CommandSpec root{.name = "orvane",
                   .usage = "orvane",
                   .shortHelp = "TODO.md CLI - Agentic task manager",
                   .args = {ArgRule::None, 0}};
  // The root keeps its subcommands in push order, which here follows the constructor names
  // alphabetically.
  auto& subs = root.subcommands;
  subs.push_back(approveCommand());
  subs.push_back(bugCommand());
  subs.push_back(cleanCommand());
  subs.push_back(completionCommand());
  subs.push_back(discardCommand());
  subs.push_back(dispatchCommand());
  subs.push_back(doctorCommand());
  subs.push_back(followUpCommand());
  subs.push_back(helpCommand());
  subs.push_back(initCommand());
  subs.push_back(lintCommand());
  subs.push_back(logsCommand());
  subs.push_back(manPagesCommand());
  subs.push_back(openCommand());

  subs.push_back(pathCommand());
  subs.push_back(resolveHostCommand());
  subs.push_back(reviewCommand());
  subs.push_back(startCommand());
  subs.push_back(stopCommand());
  subs.push_back(subscribeCommand());
  subs.push_back(uninstallCommand());
  subs.push_back(versionCommand());
  subs.push_back(watchCommand());
  return root;
}

}  // namespace

// name is copied into both name and usage, so usage is the bare name: leafCommand("x", ...) gives
// usage "x". The command takes no positional arguments and declares no flags.
CommandSpec leafCommand(std::string name, std::string shortHelp, RunFn run) {
  return {.name = name,
          .usage = name,
          .shortHelp = std::move(shortHelp),
          .args = {ArgRule::None, 0},
          .run = std::move(run)};
}

const CommandSpec& rootCommand() {
  // A function-local static is built on the first call, with thread-safe initialisation since
  // C++11, and kept for the program's life, so the returned reference never dangles.
  static const CommandSpec root = buildRoot();
  return root;
}

// A name absent from bools reads as false.
bool Invocation::flag(const std::string& name) const {
  auto it = bools.find(name);
  return it != bools.end() && it->second;
}

// A missing name yields a reference to a function-static empty string, so the reference stays
// valid without an entry. Otherwise it refers into the map and lives as long as this Invocation.
const std::string& Invocation::str(const std::string& name) const {
  static const std::string empty;
  auto it = strings.find(name);
  return it == strings.end() ? empty : it->second;
}

// A missing name gives 0, not any FlagSpec intDefault, which this lookup never sees.
int Invocation::integer(const std::string& name) const {
  auto it = ints.find(name);
  return it == ints.end() ? 0 : it->second;
}

Result<> checkArgs(const ArgSpec& spec, const std::vector<std::string>& args,
                   const std::string& path) {
  // The size is cast to int to compare with spec.count. For example, AtMost with count 1 and args
  // {"a","b"} gives n = 2 and "accepts at most 1 arg(s), received 2".
  const int n = static_cast<int>(args.size());
  switch (spec.rule) {
    // When no arguments are allowed, the first one is reported as an unknown subcommand of path,
    // both quoted; args {"foo"} under "orvane" is an example.
    case ArgRule::None:
      if (n > 0) return fail(fmt::format("unknown command {} for {}", quote(args[0]), quote(path)));
      break;
    case ArgRule::AtMost:
      if (n > spec.count) {
        return fail(fmt::format("accepts at most {} arg(s), received {}", spec.count, n));
      }
      break;
    case ArgRule::AtLeast:
      if (n < spec.count) {
        return fail(fmt::format("requires at least {} arg(s), only received {}", spec.count, n));
      }
      break;
    case ArgRule::Exactly:
      if (n != spec.count) {
        return fail(fmt::format("accepts {} arg(s), received {}", spec.count, n));
      }
      break;
    // Any never fails, whatever count says.
    case ArgRule::Any:
      break;
  }
  return {};
}

}  // namespace orvane::cli
