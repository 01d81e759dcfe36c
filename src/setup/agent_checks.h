// What doctor can tell about the configured coding agents without starting
// one: whether each agent's program is on PATH, and the one-time choices and
// refusals that would stop a dispatched Claude Code before it does anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "backlog/model.h"
#include "setup/runtimes.h"

namespace orvane::setup {

struct AgentCheck {
  bool ok = true;
  std::string line;  // what doctor prints after ✓ or ✗
  std::string hint;  // what to do, when not ok
};

struct AgentCheckEnv {
  LookPath lookPath;
  std::string home;
  uid_t euid = 0;
};

// One check per distinct agent command, in order.
std::vector<AgentCheck> checkAgents(const std::vector<backlog::AgentConfig>& agents,
                                    const AgentCheckEnv& env);

// The program an agent command starts: its first word after any NAME=value
// assignments; empty when there is none.
std::string agentProgram(std::string_view command);

}  // namespace orvane::setup
