/*
 * Tests the git wrappers against real temporary repositories: the error wording of gitArgv and
 * runGit, the pass-through of git failures in the queries, detection and repair of core.bare,
 * branch names including a detached HEAD, and that exported GIT_DIR and GIT_INDEX_FILE do not
 * redirect git. Tests that change PATH or GIT_* variables restore them before any assertion that
 * could end the test early.
 */
#include "git/git.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace orvane::git {
namespace {

TEST(Git, GitArgvTrimsNewlinesAndWordsFailures) {
  testing::TempDir dir;
  testing::initRepo(dir.path());
  auto branch = gitArgv(dir.path(), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(branch);
  // The repository made by initRepo is expected to be on main.
  EXPECT_EQ(*branch, "main");

  auto bad = gitArgv(dir.path(), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "git rev-parse --verify nope: exit status 128: fatal: Needed a single revision\n");

  testing::TempDir plain;
  // A directory outside any repository; runGit's error carries no command prefix and no standard
  // error.
  auto raw = runGit(plain.path(), std::chrono::seconds(10), {"status"});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "exit status 128");
}

TEST(Git, MissingGitIsAStartError) {
  testing::TempDir dir;
  std::string oldPath = std::getenv("PATH");
  // PATH now names an empty directory, so git cannot be found.
  setenv("PATH", dir.path().c_str(), 1);
  auto r = gitArgv(dir.path(), {"status"});
  // Both queries swallow the start failure: not bare, and no branch.
  EXPECT_TRUE(assertNotBareRepo(dir.path()));
  EXPECT_FALSE(getCurrentBranch(dir.path()));
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git status: exec: \"git\": executable file not found in $PATH");
}

TEST(Git, BareFlagIsDetectedAndFixed) {
  testing::TempDir dir;
  testing::initRepo(dir.path());
  EXPECT_TRUE(assertNotBareRepo(dir.path()));
  testing::sh("git config core.bare true", dir.path());
  auto r = assertNotBareRepo(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrBareRepo));
  EXPECT_EQ(r.error().message(),
            "local repo at " + dir.path() +
                " is unexpectedly bare (.git/config has core.bare = true). This is often set by "
                "an editor background process (e.g. VS Code merge-base) — check .git/config for "
                "a vscode-merge-base line. Run `git config core.bare false` in that directory and "
                "try again");
  maybeFixCoreBare(dir.path());
  EXPECT_TRUE(assertNotBareRepo(dir.path()));
  testing::TempDir plain;
  // A non-repository makes git fail, and assertNotBareRepo lets that pass.
  EXPECT_TRUE(assertNotBareRepo(plain.path()));
}

TEST(Git, CurrentBranch) {
  testing::TempDir dir;
  testing::initRepo(dir.path());
  EXPECT_EQ(getCurrentBranch(dir.path()), "main");
  testing::sh("git checkout -q --detach", dir.path());
  EXPECT_EQ(getCurrentBranch(dir.path()), "HEAD");
  testing::TempDir plain;
  EXPECT_FALSE(getCurrentBranch(plain.path()));
}

TEST(Git, ExportedGitVariablesDoNotLeakIntoChildren) {
  testing::TempDir a, b;
  testing::initRepo(a.path());
  testing::initRepo(b.path());
  testing::sh("git checkout -q -b other", b.path());
  // GIT_DIR points at b, whose HEAD is on other; getting main shows that a's own repository was
  // read.
  setenv("GIT_DIR", (b.path() + "/.git").c_str(), 1);
  setenv("GIT_INDEX_FILE", (b.path() + "/.git/index").c_str(), 1);
  auto r = gitArgv(a.path(), {"rev-parse", "--abbrev-ref", "HEAD"});
  unsetenv("GIT_DIR");
  unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "main");
  // rfind with position 0 is a starts-with test.
  for (const auto& e : cleanGitEnv()) EXPECT_NE(e.rfind("GIT_DIR=", 0), 0u);
}

TEST(Git, SplitNonEmpty) {
  EXPECT_EQ(splitNonEmpty(" a \n\n\tb\r\n  \n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitNonEmpty("").empty());
}

}  // namespace
}  // namespace orvane::git
