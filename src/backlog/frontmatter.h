// The backlog's front matter: a small YAML subset between two `---` lines
// naming the runner, the sync policy and the agents. Reading is forgiving (a
// malformed block counts as empty); invalid runner or sync values are errors.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/model.h"
#include "base/error.h"

namespace orvane::backlog {

using FmMapping = std::map<std::string, std::string>;

// A key's value: a scalar text, or a list of mappings (`[]` or `- ` items).
struct FmValue {
  bool isList = false;
  std::string scalar;
  std::vector<FmMapping> items;
};
using FrontMatter = std::map<std::string, FmValue>;

struct FrontMatterBlock {
  std::optional<FrontMatter> keys;  // none when absent or malformed
  size_t bodyStart = 0;             // index of the first body line
};

FrontMatterBlock extractFrontmatter(std::span<const std::string_view> lines);

struct ProjectSettings {
  std::vector<AgentConfig> agents;
  std::string runner;
  std::string sync;
};

// Normalises the agents and checks runner and sync, in that order. Errors:
// the invalid-runner message, "invalid sync %q: expected rebase or merge".
Result<ProjectSettings> interpretFrontmatter(const FrontMatter& keys);

// The YAML agents block shared by the front matter and the machine
// configuration: "agents: []\n", or "agents:\n" and three lines per agent.
std::string serializeAgents(const std::vector<AgentConfig>& agents);

// The front matter text for a new backlog, without a final newline.
std::string serializeFrontmatter(const std::vector<AgentConfig>& agents, std::string_view runner,
                                 std::string_view sync);

}  // namespace orvane::backlog
