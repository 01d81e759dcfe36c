/*
 * Table-driven tests for agentProgram and checkAgents. Each case writes or leaves out a settings
 * file under a temporary home and supplies a fake lookPath that knows only the listed names. It
 * then compares the printed ✓/✗ lines, and for every check it also asserts that a hint is present
 * exactly when the check fails.
 */
#include "setup/agent_checks.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvane::setup {
namespace {

TEST(AgentChecks, ProgramOfACommand) {
  EXPECT_EQ(agentProgram("claude --dangerously-skip-permissions {promptFile}"), "claude");
  EXPECT_EQ(agentProgram("OPENCODE_PERMISSION='{\"external_directory\":\"allow\"}' opencode "
                         "--prompt {promptFile}"),
            "opencode");
  EXPECT_EQ(agentProgram("  A=1 B_2=x /opt/bin/pi {promptFile}"), "/opt/bin/pi");
  // "=x" is not an assignment because its name is empty, so it is taken as the program and the
  // words after it are never looked at.
  EXPECT_EQ(agentProgram("=x 2A=y run"), "=x");
  EXPECT_EQ(agentProgram(""), "");
}

TEST(AgentChecks, WhatWouldStopADispatchedAgent) {
  testing::TempDir home;
  const std::string claude = "claude --dangerously-skip-permissions {promptFile}";
  struct Case {
    const char* name;
    std::vector<backlog::AgentConfig> agents;
    std::vector<std::string> onPath;
    uid_t euid;
    const char* settings;  // ~/.claude/settings.json, when written
    std::vector<std::string> lines;
  };
  // The second case gives two agents one command, so only one line appears, under the first id.
  // The last case runs as root with no settings file and still passes, because without the flag
  // neither bypass check applies.
  const Case cases[] = {
      {"all there",
       {{"claude", "Claude", claude}, {"pi", "Pi", "pi {promptFile}"}},
       {"claude", "pi"},
       1000,
       R"({"skipDangerousModePermissionPrompt": true})",
       {"✓ agent claude: claude (on PATH)", "✓ agent pi: pi (on PATH)"}},
      {"a program missing, the same command once",
       {{"pi", "Pi", "pi {promptFile}"}, {"pi2", "Pi", "pi {promptFile}"}},
       {},
       1000,
       nullptr,
       {"✗ agent pi: \"pi\" not found on PATH"}},
      {"Claude as root",
       {{"claude", "Claude", claude}},
       {"claude"},
       0,
       R"({"skipDangerousModePermissionPrompt": true})",
       {"✗ agent claude: Claude Code refuses --dangerously-skip-permissions when it runs as "
        "root"}},
      {"bypass mode never accepted",
       {{"claude", "Claude", claude}},
       {"claude"},
       1000,
       R"({"permissions": {}})",
       {"✗ agent claude: Claude Code's bypass-permissions mode is not accepted yet, so a "
        "dispatched agent would stop on its warning"}},
      {"unreadable settings count as not accepted",
       {{"claude", "Claude", claude}},
       {"claude"},
       1000,
       "{not json",
       {"✗ agent claude: Claude Code's bypass-permissions mode is not accepted yet, so a "
        "dispatched agent would stop on its warning"}},
      {"Claude without the bypass flag needs neither",
       {{"claude", "Claude", "claude {promptFile}"}},
       {"claude"},
       0,
       nullptr,
       {"✓ agent claude: claude (on PATH)"}},
  };
  for (const auto& c : cases) {
    ::unlink(home.file(".claude/settings.json").c_str());
    // The file was unlinked just before, so a case with a null settings pointer never sees the
    // file written by the case before it.
    if (c.settings) home.write(".claude/settings.json", c.settings);
    // Any listed name resolves to a path under /usr/bin, and every other name is reported as not
    // found.
    AgentCheckEnv env{.lookPath = [&](const std::string& n) -> std::optional<std::string> {
                        for (const auto& p : c.onPath) {
                          if (p == n) return "/usr/bin/" + n;
                        }
                        return std::nullopt;
                      },
                      .home = home.path(),
                      .euid = c.euid};
    std::vector<std::string> lines;
    for (const auto& check : checkAgents(c.agents, env)) {
      lines.push_back((check.ok ? "✓ " : "✗ ") + check.line);
      EXPECT_EQ(check.ok, check.hint.empty()) << c.name;
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace orvane::setup
