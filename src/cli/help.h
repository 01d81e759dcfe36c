// Help texts and shell-completion scripts generated from the command table.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace orvane::cli {

// The help page of one command: its long (or short) help, usage, subcommands
// and flags. `path` is the command path, "orvane path tasks".
std::string helpText(const CommandSpec& spec, const std::string& path);

// The flags a command's help shows: its own, then the stock --help and, on
// the root, --version.
std::vector<FlagSpec> shownFlags(const CommandSpec& spec, bool isRoot);
// A flag's help with its default, when it has one worth naming.
std::string flagHelp(const FlagSpec& f);

// A visible command of the table and the words after the program name that
// lead to it ("path", "tasks"); depth first, the root first with no words.
struct ListedCommand {
  std::vector<std::string> words;
  const CommandSpec* spec;
};
std::vector<ListedCommand> listCommands(const CommandSpec& root);

// The completion script for "bash", "zsh" or "fish".
Result<std::string> completionScript(const CommandSpec& root, const std::string& shell);

CommandSpec helpCommand();
CommandSpec completionCommand();

}  // namespace orvane::cli
