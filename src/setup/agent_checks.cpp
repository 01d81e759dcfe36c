/*
 * Turns each distinct agent command into one pass or fail line for doctor, without starting the
 * agent. agentProgram picks out the program word, and checkAgents asks the supplied lookPath for
 * it. For a claude command that carries the bypass flag, checkAgents then checks the effective
 * user id and the settings file under the given home. The three failure tests run in a fixed order
 * and the first one hit decides the line, so a root user hears about root even when the settings
 * would pass.
 */
#include "setup/agent_checks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"

namespace orvane::setup {
namespace {

// True for a shell-style NAME=value word, whose name is non-empty, uses only letters, digits and
// underscores, and does not start with a digit; "B_2=x" passes, while "=x" and "2A=y" do not.
bool isAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (char c : word.substr(0, eq)) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return !(word.front() >= '0' && word.front() <= '9');
}

// Claude Code keeps the developer's acceptance of its bypass-permissions
// mode in its settings; until then a dispatched agent stops on the warning.
bool claudeBypassAccepted(const std::string& home) {
  auto text = files::readFile(files::joinPath(home, ".claude/settings.json"));
  if (!text) return false;
  // Parsing with exceptions off turns bad or empty JSON into a discarded value, which fails the
  // object test; only a boolean true under the key counts as accepted.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("skipDangerousModePermissionPrompt");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string agentProgram(std::string_view command) {
  // Words are split on single spaces only, so runs of spaces give empty words that are skipped
  // here; quotes are not interpreted.
  for (auto word : splitView(trimSpace(command), ' ')) {
    if (word.empty() || isAssignment(word)) continue;
    return std::string(word);
  }
  return "";
}

std::vector<AgentCheck> checkAgents(const std::vector<backlog::AgentConfig>& agents,
                                    const AgentCheckEnv& env) {
  std::vector<AgentCheck> out;
  std::vector<std::string> seen;
  for (const auto& agent : agents) {
    // Duplicates are matched by exact command text, and the first agent with that command is the
    // one whose id is reported.
    if (std::find(seen.begin(), seen.end(), agent.command) != seen.end()) continue;
    seen.push_back(agent.command);
    const std::string program = agentProgram(agent.command);
    // The base name is compared so that a claude given by a full path still gets the bypass
    // checks.
    const std::string name = files::baseName(program);
    if (program.empty() || !env.lookPath(program)) {
      out.push_back({false, fmt::format("agent {}: {} not found on PATH", agent.id, quote(program)),
                     fmt::format("install {} or change the command of agent {} in TODO.md or "
                                 "~/.orvane/config.yaml",
                                 program.empty() ? "its program" : program, agent.id)});
      continue;
    }
    const bool bypass = name == "claude" &&
                        agent.command.find("--dangerously-skip-permissions") != std::string::npos;
    if (bypass && env.euid == 0) {
      out.push_back({false,
                     fmt::format("agent {}: Claude Code refuses --dangerously-skip-permissions "
                                 "when it runs as root",
                                 agent.id),
                     "run orvane (and its chat) as a normal user"});
      continue;
    }
    if (bypass && !claudeBypassAccepted(env.home)) {
      out.push_back({false,
                     fmt::format("agent {}: Claude Code's bypass-permissions mode is not accepted "
                                 "yet, so a dispatched agent would stop on its warning",
                                 agent.id),
                     "run `claude --dangerously-skip-permissions` once in a repository you trust "
                     "and choose \"Yes, I accept\""});
      continue;
    }
    out.push_back({true, fmt::format("agent {}: {} (on PATH)", agent.id, program), ""});
  }
  return out;
}

}  // namespace orvane::setup
