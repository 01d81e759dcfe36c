// The command table as data: every command's name, argument rule, flags and
// help, with the function that runs it. The shell (shell.h) turns the table
// into a parser, the help printer and the completion scripts read it too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::cli {

enum class ArgRule { None, AtMost, AtLeast, Exactly, Any };

struct ArgSpec {
  ArgRule rule = ArgRule::None;
  int count = 0;
};

enum class FlagKind { Bool, String, Int };

struct FlagSpec {
  std::string name;    // long name without dashes
  char shortName = 0;  // one-letter name, 0 for none
  FlagKind kind = FlagKind::Bool;
  std::string help;
  int intDefault = 0;
};

// What a command receives: its positional arguments and flag values (every
// declared flag has a value, its default when not given).
struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, bool> bools;
  std::map<std::string, std::string> strings;
  std::map<std::string, int> ints;

  [[nodiscard]] bool flag(const std::string& name) const;
  [[nodiscard]] const std::string& str(const std::string& name) const;
  [[nodiscard]] int integer(const std::string& name) const;
};

using RunFn = std::function<Result<>(const Invocation&)>;

struct CommandSpec {
  std::string name;
  std::string usage;  // "approve [taskID]": the name and its arguments
  std::string shortHelp;
  std::string longHelp;  // empty: the short help stands in
  ArgSpec args;
  std::vector<FlagSpec> flags;
  // Empty while the command's behaviour is not part of this build: running it
  // fails with a clear error instead of pretending to succeed.
  RunFn run;
  std::vector<CommandSpec> subcommands;
  // Build tooling, not for users: runs when named, but help, completion and
  // the manual pages leave it out.
  bool hidden = false;
};

// A subcommand without arguments or flags: `name` runs `run`.
CommandSpec leafCommand(std::string name, std::string shortHelp, RunFn run);

// The root command and the whole tree below it.
const CommandSpec& rootCommand();

// "accepts at most 1 arg(s), received 2" and its siblings; success when the
// count fits. `path` is the command path for the unknown-command message.
Result<> checkArgs(const ArgSpec& spec, const std::vector<std::string>& args,
                   const std::string& path);

}  // namespace orvane::cli
