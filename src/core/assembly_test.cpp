/*
 * Tests the assembly helpers with ORVANE_HOME pointed at a fresh temporary directory, so the
 * config and home that paths::home resolves are the test's own. They check requireConfig's
 * missing-config error and version warning, the order requireMultiplexer probes in, and the Deps
 * that buildProjectFor fills from a backlog's front matter.
 */
#include "core/assembly.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/config.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

class Home : public ::testing::Test {
 protected:
  // The variable is removed in TearDown so later tests do not inherit this home.
  void SetUp() override { setenv("ORVANE_HOME", home.path().c_str(), 1); }
  void TearDown() override { unsetenv("ORVANE_HOME"); }
  std::string warnings(const std::function<void(std::FILE*)>& body) {
    // The body writes into a temporary file, which is rewound and read back whole so the warning
    // text can be compared.
    std::FILE* f = std::tmpfile();
    body(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  testing::TempDir home;
};

TEST_F(Home, RequireConfig) {
  auto missing = requireConfig(stderr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no orvane config found — run `orvane init` first");

  // A config from 0.9.11 against this 0.9.12 binary must warn but still succeed.
  ASSERT_TRUE((Config{.version = "0.9.11", .runner = "tmux"}.save(home.path())));
  std::string said = warnings([](std::FILE* f) { EXPECT_TRUE(requireConfig(f)); });
  EXPECT_EQ(said,
            "orvane: config was written by version 0.9.11 but this binary is 0.9.12 — run "
            "`orvane init --update` to refresh.\n");
  // A config without a version draws no warning at all.
  ASSERT_TRUE((Config{.runner = "tmux"}.save(home.path())));
  EXPECT_EQ(warnings([](std::FILE* f) { EXPECT_TRUE(requireConfig(f)); }), "");
}

TEST_F(Home, RequireMultiplexer) {
  auto none = requireMultiplexer([](const std::string&) { return false; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("orvane needs cmux, tmux, or zellij (all free).", 0), 0u);
  std::vector<std::string> asked;
  EXPECT_TRUE(requireMultiplexer([&](const std::string& name) {
    asked.push_back(name);
    return name == "zellij";
  }));
  // All three names are asked for, in order, because only the last one is found.
  EXPECT_EQ(asked, (std::vector<std::string>{"cmux", "tmux", "zellij"}));
}

TEST_F(Home, BuildProjectForFillsTheDeps) {
  testing::TempDir repo;
  // The front matter names the runner and the sync mode that Deps must carry.
  repo.write("TODO.md", "---\nrunner: tmux\nsync: merge\n---\n");
  auto project = buildProjectFor("/somewhere", repo.path(), "", "app");
  ASSERT_TRUE(project) << project.error().message();
  const Deps& d = (*project)->deps();
  // The empty work directory falls back to the repository itself.
  EXPECT_EQ(d.workDir, repo.path());
  EXPECT_EQ(d.home, home.path());
  EXPECT_EQ(d.sync, "merge");
  EXPECT_TRUE(d.runner && d.ui && d.logger && d.runnerFactory);
  // The factory refuses a kind it does not know.
  EXPECT_FALSE(d.runnerFactory("screen"));
}

}  // namespace
}  // namespace orvane::core
