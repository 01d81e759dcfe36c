// A project with a backlog, a tmux server private to the test and a fake
// agent that commits a file on its branch and flips its task to review, for
// whole-program tests of the task lifecycle.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "e2e.h"

namespace orvane::testing {

inline constexpr const char* kFakeAgentScript = R"(#!/usr/bin/env bash
# A stand-in agent: records what it was given, commits a file on its branch,
# marks its task ready for review in the main backlog, then reads follow-ups.
out="@OUT@"
printf '%s' "$1" > "$out/prompt.txt"
pwd > "$out/pwd.txt"
git rev-parse --abbrev-ref HEAD > "$out/branch.txt"
echo hello > hello.txt
git add hello.txt && git commit -qm "add hello"
backlog=$(printf '%s\n' "$1" | sed -n 's/^     \(\/.*\)$/\1/p')
id=$(printf '%s\n' "$1" | sed -n 's/.*`<!-- id:\([a-z0-9]*\) -->`.*/\1/p')
sed -i "s/^- \[~\]\(.*id:$id\)/- [?]\1/" "$backlog"
while IFS= read -r line; do printf '%s\n' "$line" >> "$out/followups.txt"; done
)";

class AgentProject : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = root.path() + "/shop";
    sh("mkdir -p " + repo);
    initRepo(repo);
    // The pane runs a login shell, which sets its own PATH: the agent is
    // named by its full path and told where to report.
    std::string agent = kFakeAgentScript;
    agent.replace(agent.find("@OUT@"), 5, out.path());
    bin.write("fake-agent", agent);
    sh("chmod +x " + bin.file("fake-agent"));
    root.write("shop/TODO.md",
               "---\nrunner: tmux\nagents:\n  - id: fake\n    label: Fake Agent\n"
               "    command: " +
                   bin.file("fake-agent") +
                   " {promptFile}\n---\n"
                   "# Backlog\n\n"
                   "### Backend <!-- id:l1st01 -->\n"
                   "- [ ] Add greeting file <!-- id:a1b2c3 -->\n"
                   "  > Write hello.txt with a greeting.\n");
    sh("git add TODO.md && git commit -qm backlog", repo);
    env = {"TMUX_TMPDIR=" + sockets.path()};
  }
  void TearDown() override {
    sh("TMUX_TMPDIR=" + sockets.path() + " tmux kill-server 2>/dev/null || true");
  }

  CliRun orvane(const std::vector<std::string>& args) {
    return runOrvane(args, repo, home.path(), env);
  }
  std::string git(const std::string& args) { return sh("git " + args, repo).out; }
  std::string tmuxSessions() {
    return sh("TMUX_TMPDIR=" + sockets.path() + " tmux list-sessions -F '#S' 2>/dev/null || true")
        .out;
  }
  std::string backlog() { return root.read("shop/TODO.md"); }
  template <class Fn>
  bool eventually(Fn check) {
    for (int i = 0; i < 200; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Dispatches a1b2c3 and waits until the agent has committed and flipped it.
  void dispatchAndWaitForReview() {
    auto r = orvane({"dispatch", "a1b2c3", "fake"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] {
      return backlog().find("- [?] Add greeting") != std::string::npos;
    })) << backlog();
  }

  TempDir root, home, sockets, bin, out;
  std::string repo;
  std::vector<std::string> env;
  const std::string worktree() const {
    return root.path() + "/worktree-shop/a1b2c3-add-greeting-file";
  }
  static constexpr const char* kBranch = "task/a1b2c3-add-greeting-file";
};

}  // namespace orvane::testing
