// One project for the engine tests: a git repository "app" (one commit, on
// main) in a temporary directory, an isolated ORVANE_HOME for the task
// records, and helpers to build the Deps of a Project over it, make task
// worktrees the way dispatch makes them and read back what git and the
// records hold. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta.h"
#include "core/project.h"
#include "git/worktree.h"
#include "support/test_support.h"

namespace orvane::core {

class TestProject : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVANE_HOME", home.path().c_str(), 1);
    freshRepo();
  }
  void TearDown() override { unsetenv("ORVANE_HOME"); }

  // The Deps of a Project started in the repository; its logger adds to
  // `logs`. Runner and UI are the caller's to set.
  Deps deps() {
    return Deps{.cwd = repo,
                .mainRepo = repo,
                .projectName = "app",
                .home = home.path(),
                .logger = [this](std::string_view line) { logs.emplace_back(line); }};
  }

  // The repository as new: one commit on main, nothing else.
  void freshRepo() const {
    std::filesystem::remove_all(repo);
    std::filesystem::create_directories(repo);
    orvane::testing::initRepo(repo);
  }

  void writeBacklog(const std::string& text) const { root.write("app/TODO.md", text); }
  std::string backlog() const { return root.read("app/TODO.md"); }
  // Writes the backlog and commits it.
  void commitBacklog(const std::string& text) const {
    writeBacklog(text);
    orvane::testing::sh("git add TODO.md && git commit -qm backlog", repo);
  }

  std::string worktreeBase() const { return root.file("worktree-app"); }
  // A task's branch and worktree, made the way dispatch makes them.
  std::string worktree(const std::string& id, const std::string& title) const {
    auto wt = git::createWorktree(repo, worktreeBase(), id, title, "");
    EXPECT_TRUE(wt) << wt.error().message();
    return wt ? wt->path : "";
  }
  std::string branches() const {
    return orvane::testing::sh("git branch --format='%(refname:short)'", repo).out;
  }
  std::string recordPath(const std::string& id) const {
    return home.path() + "/.orvane/tasks/" + id + "/meta.json";
  }

  orvane::testing::TempDir root, home;
  std::string repo = root.file("app");
  std::vector<std::string> logs;
};

}  // namespace orvane::core
