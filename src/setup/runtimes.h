// The agent runtimes that can host the skill set, derived from the table of
// known runtimes: where each keeps its skills, which directories show that it
// is installed, and the other forms a runtime takes the skills in (flat
// command files for Open Code, prompt templates for Pi). Shared by init,
// doctor and uninstall. Stateless.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::setup {

struct InitRuntime {
  std::string id;
  // Any of these present (relative to the home directory) shows the runtime
  // is installed: its own folder, and the skills folder it shares with others.
  std::vector<std::string> probeDirs;
  std::string skillsDir;  // relative to the home directory
  bool hasCommands = false;
  // Where the runtime looks for prompt templates, the only files a typed
  // `/name` runs in Pi; empty for the other runtimes.
  std::string promptsDir;

  // <parent of skillsDir>/commands, relative to the home directory.
  [[nodiscard]] std::string commandsDir() const;
  // Whether any probe directory exists under `home`.
  [[nodiscard]] bool presentIn(const std::string& home) const;
  // The probe directories that are the runtime's alone (~/.codex, ~/.pi),
  // not the parent of a skills folder it may share.
  [[nodiscard]] std::vector<std::string> ownDirs() const;
};

// claude, codex, opencode, pi: the known runtimes with a skill install path.
const std::vector<InitRuntime>& initRuntimes();
const InitRuntime* findRuntime(const std::string& id);

std::vector<std::string> allRuntimeIDs();
// The ids, in list order, of the runtimes present in `home`.
std::vector<std::string> availableRuntimeIDs(const std::string& home);

using LookPath = std::function<std::optional<std::string>(const std::string&)>;

// The first of zellij, cmux, tmux found on PATH; zellij when none is.
std::string defaultRunner(const LookPath& lookPath);

// "zellij", "cmux", "tmux" are the runners a configuration may name.
bool isRunnerKind(const std::string& value);

}  // namespace orvane::setup
