// A project with a backlog, a tmux server private to the test and two fake
// agents, for whole-program tests of the task lifecycle: "fake" commits a
// file on its branch and flips its task to review, "idle" just sits in its
// pane, so its task stays doing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_e2e.h"

namespace orvane::testing {

inline constexpr const char* kFakeAgentScript = R"(#!/usr/bin/env bash
# A stand-in agent: records what it was given, commits a file on its branch,
# marks its task ready for review in the main backlog, then reads follow-ups.
out="@OUT@"
printf '%s' "$1" > "$out/prompt.txt"
pwd > "$out/pwd.txt"
git rev-parse --abbrev-ref HEAD > "$out/branch.txt"
backlog=$(printf '%s\n' "$1" | sed -n 's/^     \(\/.*\)$/\1/p')
id=$(printf '%s\n' "$1" | sed -n 's/.*`<!-- id:\([a-z0-9]*\) -->`.*/\1/p')
echo hello > hello.txt
# The task id in the body keeps two agents' commits apart even when they
# land in the same second with the same tree.
git add hello.txt && git commit -qm "add hello" -m "task $id"
sed -i "s/^- \[~\]\(.*id:$id\)/- [?]\1/" "$backlog"
while IFS= read -r line; do printf '%s\n' "$line" >> "$out/followups.txt"; done
)";

// Works forever without committing anything.
inline constexpr const char* kIdleAgentScript =
    "#!/usr/bin/env bash\necho 'idle agent: waiting'\nexec cat\n";

class AgentProject : public ::testing::Test {
 protected:
  static constexpr const char* kTasks =
      "### Backend <!-- id:l1st01 -->\n"
      "- [ ] Add greeting file <!-- id:a1b2c3 -->\n"
      "  > Write hello.txt with a greeting.\n"
      "- [ ] Add farewell file <!-- id:b2c3d4 -->\n"
      "- [ ] Refactor core <!-- id:c3d4e5 -->\n";

  void SetUp() override {
    repo = root.path() + "/shop";
    sh("mkdir -p " + repo);
    initRepo(repo);
    // The pane runs a login shell, which sets its own PATH: agents are named
    // by their full paths, and the fake one is told where to report.
    std::string agent = kFakeAgentScript;
    agent.replace(agent.find("@OUT@"), 5, out.path());
    bin.write("fake-agent", agent);
    bin.write("idle-agent", kIdleAgentScript);
    sh("chmod +x " + bin.file("fake-agent") + " " + bin.file("idle-agent"));
    writeBacklog(std::string("# Backlog\n\n") + kTasks);
    sh("git add TODO.md && git commit -qm backlog", repo);
    initialBacklog = backlog();
    env = {"TMUX_TMPDIR=" + sockets.path()};
  }
  void TearDown() override {
    sh("TMUX_TMPDIR=" + sockets.path() + " tmux kill-server 2>/dev/null || true");
  }

  // Writes TODO.md: the front matter with both agents, then `body`.
  void writeBacklog(const std::string& body) {
    root.write("shop/TODO.md",
               "---\nrunner: tmux\nagents:\n"
               "  - id: fake\n    label: Fake Agent\n    command: " +
                   bin.file("fake-agent") +
                   " {promptFile}\n"
                   "  - id: idle\n    label: Idle Agent\n    command: " +
                   bin.file("idle-agent") + " {promptFile}\n---\n" + body);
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
  // Polls until `check` holds, for up to 20 seconds.
  template <class Fn>
  bool eventually(Fn check) {
    for (int i = 0; i < 200; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Dispatches a task to the fake agent and waits until it has committed
  // and flipped the task to review.
  void dispatchAndWaitForReview(const std::string& id = "a1b2c3",
                                const std::string& title = "Add greeting file") {
    auto r = orvane({"dispatch", id, "fake"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return backlog().find("- [?] " + title) != std::string::npos; }))
        << backlog();
  }

  std::string worktreeOf(const std::string& leaf) const {
    return root.path() + "/worktree-shop/" + leaf;
  }
  std::string worktree() const { return worktreeOf("a1b2c3-add-greeting-file"); }
  std::string recordOf(const std::string& id) const {
    return home.path() + "/.orvane/tasks/" + id + "/meta.json";
  }
  static constexpr const char* kBranch = "task/a1b2c3-add-greeting-file";

  TempDir root, home, sockets, bin, out;
  std::string repo;
  std::string initialBacklog;  // as committed by SetUp
  std::vector<std::string> env;
};

}  // namespace orvane::testing
