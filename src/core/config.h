// The machine configuration, ~/.orvane/config.yaml: the program version that
// wrote it, the default runner, the agents on offer and the runtimes whose
// skills were installed. Written whole; read forgivingly (a malformed line is
// skipped, never an error). Also the table of known agent runtimes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/model.h"
#include "base/error.h"

namespace orvane::core {

struct AgentRuntime {
  std::string label;
  std::string dispatchCommand;   // may hold {promptFile}
  std::string skillInstallPath;  // relative to the home directory
};

// claude, codex, opencode, pi.
const std::map<std::string, AgentRuntime>& agentRuntimes();

struct Config {
  std::string version;
  std::string runner;
  std::vector<backlog::AgentConfig> agents;
  std::vector<std::string> skillsInstalled;

  // Writes <home>/.orvane/config.yaml (directory 0700, file 0600).
  [[nodiscard]] Result<> save(const std::string& home) const;
  [[nodiscard]] std::string serialize() const;
};

// Reads the configuration; a missing or unreadable file is the only error.
Result<Config> loadConfig(const std::string& home);
Config parseConfig(std::string_view text);

}  // namespace orvane::core
