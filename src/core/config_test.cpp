/*
 * Tests the machine configuration: the exact saved text and file modes, the round trip through the
 * reader, how forgiving the reader is with malformed lines, and that each runtime's default
 * command survives both the configuration file and the backlog front matter.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include "backlog/frontmatter.h"
#include "backlog/parser.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

TEST(Config, WritesExactTextAndReadsItBack) {
  testing::TempDir home;
  // Aggregate order is version, runner, agents (each as id, label, command), then installed
  // skills.
  Config cfg{"0.9.12",
             "tmux",
             {{"claude", "Claude", "claude --dangerously-skip-permissions {promptFile}"}},
             {"claude"}};
  ASSERT_TRUE(cfg.save(home.path()));
  EXPECT_EQ(home.read(".orvane/config.yaml"),
            "version: 0.9.12\nrunner: tmux\nagents:\n  - id: claude\n    label: Claude\n"
            "    command: claude --dangerously-skip-permissions {promptFile}\n"
            "skills_installed:\n  - claude\n");
  EXPECT_EQ(testing::fileMode(home.file(".orvane/config.yaml")), 0600u);
  EXPECT_EQ(testing::fileMode(home.file(".orvane")), 0700u);
  auto back = loadConfig(home.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->agents, cfg.agents);
  EXPECT_EQ(back->skillsInstalled, cfg.skillsInstalled);
  EXPECT_EQ(back->version, "0.9.12");

  // A default Config still writes all four keys, and reading that text back gives no agents and no
  // skills.
  EXPECT_EQ(Config{}.serialize(), "version: \nrunner: \nagents: []\nskills_installed: []\n");
  auto empty = parseConfig(Config{}.serialize());
  EXPECT_TRUE(empty.agents.empty());
  EXPECT_TRUE(empty.skillsInstalled.empty());
}

TEST(Config, ForgivingReader) {
  struct Case {
    std::string text;
    std::string runner;
    std::vector<backlog::AgentConfig> agents;
  };
  // Each case gives input text and the runner and agents the reader must return. In the fourth
  // case, agent a is dropped because it has no command, and the trailing # comment is cut from b's
  // command.
  const Case cases[] = {
      {"runner: \"tmux\"\n", "tmux", {}},
      {"runner: 'tmux'\n", "tmux", {}},
      {"runner: \"tmux\n", "\"tmux", {}},
      {"agents:\n  - id: a\n    label: A\n  - id: b\n    command: run b # two\n",
       "",
       {{"b", "", "run b"}}},
      // A tab does not nest: "- id" becomes a section and the agent is lost.
      {"agents:\n\t- id: claude\n    command: claude\n", "", {}},
      // A bare "-" opens no entry, so the fields after it have nowhere to go.
      {"junk line\nrunner: zellij\n  stray nested\nagents:\n  -\n  id: x\n  command: y\n",
       "zellij",
       {}},
  };
  for (const auto& c : cases) {
    auto cfg = parseConfig(c.text);
    EXPECT_EQ(cfg.runner, c.runner) << c.text;
    EXPECT_EQ(cfg.agents, c.agents) << c.text;
  }
  testing::TempDir home;
  // A home with no configuration file gives a not-exist error, the only failure loadConfig
  // reports.
  auto missing = loadConfig(home.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::isNotExist(missing.error()));
}

TEST(Config, RuntimeTable) {
  const auto& table = agentRuntimes();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("opencode").label, "Open Code");
  EXPECT_EQ(table.at("pi").skillInstallPath, ".agents/skills");
}

// Every default command, quotes and braces included, comes back unchanged
// from config.yaml and from the backlog's front matter.
TEST(Config, DefaultCommandsSurviveBothFiles) {
  Config cfg{.version = "0.9.12", .runner = "tmux"};
  // One agent per runtime, so every default command, with its quotes and braces, goes through the
  // round trip.
  for (const auto& [id, rt] : agentRuntimes())
    cfg.agents.push_back({id, rt.label, rt.dispatchCommand});
  EXPECT_EQ(parseConfig(cfg.serialize()).agents, cfg.agents);

  auto parsed = backlog::parseContent(
      backlog::serializeFrontmatter(cfg.agents, "tmux", "") + "\n### Todo\n", nullptr);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->file.agents, cfg.agents);
}

}  // namespace
}  // namespace orvane::core
