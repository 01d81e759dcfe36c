// The agent runtimes that can host the skill set, derived from the table of
// known runtimes: where each keeps its skills, which directory shows that it
// is installed, and whether it also takes flat command files. Shared by init,
// doctor and uninstall. Stateless.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::setup {

struct InitRuntime {
  std::string id;
  std::string probeDir;   // relative to the home directory
  std::string skillsDir;  // relative to the home directory
  bool hasCommands = false;

  // <parent of skillsDir>/commands, relative to the home directory.
  [[nodiscard]] std::string commandsDir() const;
};

// claude, codex, opencode, pi: the known runtimes with a skill install path.
const std::vector<InitRuntime>& initRuntimes();
const InitRuntime* findRuntime(const std::string& id);

std::vector<std::string> allRuntimeIDs();
// The ids, in list order, whose <home>/<probeDir> exists.
std::vector<std::string> availableRuntimeIDs(const std::string& home);

using LookPath = std::function<std::optional<std::string>(const std::string&)>;

// The first of zellij, cmux, tmux found on PATH; zellij when none is.
std::string defaultRunner(const LookPath& lookPath);

// "zellij", "cmux", "tmux" are the runners a configuration may name.
bool isRunnerKind(const std::string& value);

}  // namespace orvane::setup
