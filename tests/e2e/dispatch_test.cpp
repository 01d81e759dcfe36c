// Dispatch and follow-up end to end: real git, a tmux server private to the
// test and a fake agent that commits and flips its task to review.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "test_agent.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

using Dispatch = AgentProject;

TEST_F(Dispatch, AgentRunsInItsWorktreeAndFlipsTheTaskToReview) {
  auto r = orvane({"dispatch", "a1b2c3", "fake"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched task a1b2c3 to agent fake.\n");

  // The worktree is made beside the repository, in a folder named after it, with the task id and
  // the dashed title. Per-task files go under the home's `.orvane/tasks`.
  const std::string worktree = root.path() + "/worktree-shop/a1b2c3-add-greeting-file";
  const std::string taskDir = home.path() + "/.orvane/tasks/a1b2c3";
  // Polls until the backlog shows the task in review. On timeout it prints the backlog and the
  // prompt the agent recorded.
  ASSERT_TRUE(eventually([&] {
    return root.read("shop/TODO.md").find("- [?] Add greeting") != std::string::npos;
  })) << root.read("shop/TODO.md")
      << slurp(out.file("prompt.txt"));
  EXPECT_NE(root.read("shop/TODO.md").find("- [?] Add greeting file <!-- id:a1b2c3 -->\n"),
            std::string::npos);

  // What the agent recorded in the output folder shows it ran inside the worktree, on the task
  // branch.
  EXPECT_EQ(slurp(out.file("pwd.txt")), worktree + "\n");
  EXPECT_EQ(slurp(out.file("branch.txt")), "task/a1b2c3-add-greeting-file\n");
  // The agent's commit lands only on the task branch, and main still ends at the backlog commit.
  EXPECT_EQ(sh("git log -1 --format=%s task/a1b2c3-add-greeting-file", repo).out, "add hello\n");
  EXPECT_EQ(sh("git log -1 --format=%s main", repo).out, "backlog\n");

  // meta.json ties the task to its branch, its base, its worktree and the tmux session:pane that
  // holds the agent.
  EXPECT_EQ(slurp(taskDir + "/meta.json"),
            "{\n  \"taskId\": \"a1b2c3\",\n  \"title\": \"Add greeting file\",\n"
            "  \"lineNumber\": 14,\n  \"branch\": \"task/a1b2c3-add-greeting-file\",\n"
            "  \"baseBranch\": \"main\",\n  \"worktreePath\": \"" +
                worktree +
                "\",\n"
                "  \"agentHandle\": \"orvane-a1b2c3-shop-Add-greeting-file:%0\",\n"
                "  \"runnerKind\": \"tmux\",\n  \"agentId\": \"fake\",\n"
                "  \"agentLabel\": \"Fake Agent\",\n  \"listId\": \"l1st01\"\n}");
  // The script records its own pid, enters the worktree, and reads the prompt file into a
  // variable. It passes the prompt as one quoted argument, then records the agent's exit status.
  EXPECT_EQ(slurp(taskDir + "/run-agent.sh"),
            "#!/usr/bin/env bash\nset -uo pipefail\nprintf '%s\\n' \"$$\" > '" + taskDir +
                "/agent.pid'\ncd '" + worktree + "'\nprompt=$(cat '" + taskDir + "/a1b2c3.md')\n" +
                bin.file("fake-agent") + " \"$prompt\"\nprintf '%s\\n' \"$?\" > '" + taskDir +
                "/agent.exit'\n");
  // The script is readable and runnable by its owner only.
  EXPECT_EQ(fileMode(taskDir + "/run-agent.sh"), 0700u);

  std::string prompt = slurp(taskDir + "/a1b2c3.md");
  // rfind with a start of 0 is a prefix test: the prompt opens with the guardrails heading.
  EXPECT_EQ(prompt.rfind("# Task Worker Guardrails\n", 0), 0u);
  EXPECT_NE(prompt.find("Implement the following task for the project:\n\nList: Backend\nTask: Add "
                        "greeting file\nPriority: low\nDescription: Write hello.txt with a "
                        "greeting.\n\nYou are working in a git worktree at: " +
                        worktree + "\nBranch: task/a1b2c3-add-greeting-file\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("run `git rebase main`"), std::string::npos);
  // The agent got the whole prompt as one argument.
  std::string trimmed = prompt;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  // `$(cat …)` in the script strips trailing newlines. So the agent receives the prompt without
  // them, and the comparison trims them too.
  EXPECT_EQ(slurp(out.file("prompt.txt")), trimmed);

  // A follow-up reaches the running agent, checked on its screen.
  auto f = orvane({"follow-up", "a1b2c3", "please", "also add a README"});
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_TRUE(eventually([&] { return !slurp(out.file("followups.txt")).empty(); }));
  EXPECT_EQ(slurp(out.file("followups.txt")),
            "Follow-up on task a1b2c3: please also add a README — when done, set the task to "
            "doing, then review, in the main TODO.md.\n");

  // Dispatching it again does nothing: one agent, one commit, same backlog.
  std::string backlog = root.read("shop/TODO.md");
  // Redispatching an active task exits 0, but leaves a single tmux session, an unchanged backlog
  // and no extra commit on the branch.
  auto again = orvane({"dispatch", "a1b2c3", "fake"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(tmuxSessions(), "orvane-a1b2c3-shop-Add-greeting-file\n");
  EXPECT_EQ(root.read("shop/TODO.md"), backlog);
  EXPECT_EQ(sh("git rev-list --count task/a1b2c3-add-greeting-file", repo).out, "3\n");
}

TEST_F(Dispatch, FailedPaneCreationLeavesNothingBehind) {
  // A socket directory that cannot exist makes every tmux call fail.
  std::string blocker = sockets.write("not-a-dir", "");
  // Points tmux's socket folder at a regular file, so creating the agent's session fails after the
  // earlier dispatch steps may have run.
  env[0] = "TMUX_TMPDIR=" + blocker;
  const std::string before = root.read("shop/TODO.md");
  auto r = orvane({"dispatch", "a1b2c3", "fake"});
  EXPECT_EQ(r.status, 1);
  // Only the prefix is compared, because tmux's own error text follows it.
  EXPECT_EQ(r.err.rfind("failed to dispatch task a1b2c3 to agent fake: runner newAgent: tmux "
                        "new-session failed: ",
                        0),
            0u)
      << r.err;
  // Everything a dispatch can create is checked as undone: the backlog edit, the task branch, the
  // extra worktree, its folder, meta.json and the dispatch lock.
  EXPECT_EQ(root.read("shop/TODO.md"), before);
  EXPECT_EQ(sh("git branch --list 'task/*'", repo).out, "");
  EXPECT_EQ(sh("git worktree list --porcelain | grep -c '^worktree '", repo).out, "1\n");
  EXPECT_FALSE(std::ifstream(root.path() + "/worktree-shop/a1b2c3-add-greeting-file").good());
  EXPECT_FALSE(std::ifstream(home.path() + "/.orvane/tasks/a1b2c3/meta.json").good());
  EXPECT_FALSE(std::ifstream(home.path() + "/.orvane/tasks/a1b2c3/dispatch.lock").good());
}

// Agents that cannot go on by themselves: one stuck on a one-time dialog is
// reported with what to do; one that quits at once is rolled back.
TEST_F(Dispatch, AnAgentStuckOrGoneIsNoSuccess) {
  // This agent prints a trust dialog and then `exec cat` keeps it alive, waiting for input that
  // never comes.
  bin.write("dialog-agent",
            "#!/usr/bin/env bash\necho 'Quick safety check: Is this a project you trust?'\n"
            "echo ' > No, exit'\necho '   Yes, I trust this folder'\nexec cat\n");
  // This agent prints a refusal on stderr and exits 1 straight away, without doing any work.
  bin.write("root-agent",
            "#!/usr/bin/env bash\necho '--dangerously-skip-permissions cannot be used with "
            "root/sudo privileges for security reasons' >&2\nexit 1\n");
  // This agent commits once and quits with status 3.
  bin.write("quick-agent", "#!/usr/bin/env bash\ngit commit -q --allow-empty -m quick\nexit 3\n");
  sh("chmod +x " + bin.file("dialog-agent") + " " + bin.file("root-agent") + " " +
     bin.file("quick-agent"));
  // Replaces the backlog with three agents, each pointing at one of the scripts above, followed by
  // the shared task list.
  root.write("shop/TODO.md",
             "---\nrunner: tmux\nagents:\n"
             "  - id: dialog\n    command: " +
                 bin.file("dialog-agent") +
                 " {promptFile}\n"
                 "  - id: root\n    command: " +
                 bin.file("root-agent") +
                 " {promptFile}\n"
                 "  - id: quick\n    command: " +
                 bin.file("quick-agent") + " {promptFile}\n---\n" + kTasks);
  sh("git commit -qam agents", repo);
  const std::string before = backlog();

  // Exits at once without any work: rolled back, with its words and the cause.
  auto gone = orvane({"dispatch", "a1b2c3", "root"});
  // The failure names the exit status and a cause matched from the agent's words. Its last lines
  // follow, indented by four spaces.
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err.rfind("failed to dispatch task a1b2c3 to agent root: the agent exited right "
                           "after it started (exit status 1): Claude Code refuses "
                           "--dangerously-skip-permissions when it runs as root; run orvane as a "
                           "normal user; its last lines:\n",
                           0),
            0u)
      << gone.err;
  EXPECT_NE(gone.err.find("    --dangerously-skip-permissions cannot be used with root/sudo"),
            std::string::npos)
      << gone.err;
  EXPECT_EQ(backlog(), before);
  EXPECT_EQ(sh("git branch --list 'task/*'", repo).out, "");
  // The rolled-back dispatch leaves no tmux session behind.
  EXPECT_EQ(tmuxSessions(), "");
  EXPECT_FALSE(std::ifstream(home.path() + "/.orvane/tasks/a1b2c3/meta.json").good());

  // Stuck on a dialog: dispatched, with a warning that says how to answer it.
  auto stuck = orvane({"dispatch", "a1b2c3", "dialog"});
  // A dialog is no failure. The dispatch succeeds, the warning comes before the success line and
  // the task moves to doing.
  ASSERT_EQ(stuck.status, 0) << stuck.err;
  const std::string session = "orvane-a1b2c3-shop-Add-greeting-file";
  EXPECT_EQ(stuck.out,
            "Warning: the agent for task a1b2c3 is waiting on a dialog: Claude Code asks whether "
            "you trust this repository. To answer it, run `tmux attach -t " +
                session +
                "` and choose \"Yes, I trust this folder\"; the answer covers every worktree of "
                "the repository. Its screen ends with:\n"
                "    Quick safety check: Is this a project you trust?\n     > No, exit\n"
                "       Yes, I trust this folder\n"
                "Dispatched task a1b2c3 to agent dialog.\n");
  EXPECT_NE(backlog().find("- [~] Add greeting file"), std::string::npos);
  // The debug log records the blocked start.
  EXPECT_NE(slurp(home.path() + "/.orvane/debug.log")
                .find("event=agent_start task=a1b2c3 "
                      "result=blocked"),
            std::string::npos);

  // Quits at once after committing: its work stays, with a warning.
  auto quick = orvane({"dispatch", "b2c3d4", "quick"});
  // The committing agent's early exit is only warned about, so its task stays in doing.
  ASSERT_EQ(quick.status, 0) << quick.err;
  EXPECT_EQ(quick.out.rfind("Warning: the agent for task b2c3d4 exited with status 3; its last "
                            "lines:\n",
                            0),
            0u)
      << quick.out;
  EXPECT_NE(backlog().find("- [~] Add farewell file"), std::string::npos);
}

TEST_F(Dispatch, RefusalsChangeNothing) {
  const std::string before = root.read("shop/TODO.md");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case must fail with exit 1 and this exact stderr, and leave the backlog, the branches and
  // the tmux sessions as they were.
  const Case cases[] = {
      {{"dispatch", "a1b2c3"}, "Usage: orvane dispatch <taskId> <agentId>\n"},
      {{"dispatch", "zzz999", "fake"},
       "failed to dispatch task zzz999 to agent fake: task not found or not in todo state\n"},
      {{"dispatch", "a1b2c3", "ghost"},
       "failed to dispatch task a1b2c3 to agent ghost: agent \"ghost\" not found in TODO.md (and "
       "no override command supplied)\n"},
      {{"dispatch", "a1;rm", "fake"},
       "failed to dispatch task a1;rm to agent fake: dispatch: invalid task id \"a1;rm\"\n"},
      {{"dispatch", "a1b2c3", "fake", "--orchestrator", "screen:1"},
       "orchestrator: unknown kind \"screen\" (want cmux|tmux|zellij)\n"},
      // The skill's form ends the options with --: an agent id never reads as one.
      {{"dispatch", "--orchestrator", "", "--", "a1b2c3", "--orchestrator"},
       "failed to dispatch task a1b2c3 to agent --orchestrator: dispatch: invalid agent id "
       "\"--orchestrator\": it must match [A-Za-z0-9_][A-Za-z0-9_.-]*\n"},
      {{"dispatch", "--orchestrator", "", "--", "a1b2c3", "ghost"},
       "failed to dispatch task a1b2c3 to agent ghost: agent \"ghost\" not found in TODO.md (and "
       "no override command supplied)\n"},
      {{"follow-up", "a1b2c3"}, "message required\n"},
      {{"follow-up", "a1b2c3", "hi"}, "unknown task id \"a1b2c3\" (no active dispatch)\n"},
  };
  for (const auto& c : cases) {
    auto r = orvane(c.args);
    // The second argument labels which case failed.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  EXPECT_EQ(root.read("shop/TODO.md"), before);
  EXPECT_EQ(sh("git branch --list 'task/*'", repo).out, "");
  EXPECT_EQ(tmuxSessions(), "");
}

// A repository directly in a shared folder (/tmp/shop): the worktree folder
// beside it may have been made by someone else, who would receive the
// worktrees and could plant files the agent follows.
TEST_F(Dispatch, AWorktreeFolderSomeoneElsePreparedIsRefused) {
  // Each case prepares the worktree folder so that it is unsafe to use, and dispatch must refuse
  // it.
  const std::string base = root.path() + "/worktree-shop";
  const std::string elsewhere = root.path() + "/elsewhere";
  struct Case {
    std::string prepare, why;
  } cases[] = {
      {"mkdir -m 777 '" + base + "'", "writable by group or others (mode 0777)"},
      {"mkdir -m 770 '" + base + "'", "writable by group or others (mode 0770)"},
      // A link to a folder open to all.
      {"rm -rf '" + elsewhere + "' && mkdir -m 777 '" + elsewhere + "' && ln -s '" + elsewhere +
           "' '" + base + "'",
       "writable by group or others (mode 0777)"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Another user's folder, however closed, when we can make one.
  if (::geteuid() == 0) {
    all.push_back(
        {"mkdir -m 755 '" + base + "' && chown 65534 '" + base + "'", "owned by uid 65534"});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.prepare);
    // Each case starts with no worktree folder at all.
    sh("rm -rf '" + base + "' && " + c.prepare);
    auto r = orvane({"dispatch", "a1b2c3", "fake"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "failed to dispatch task a1b2c3 to agent fake: create worktree: refusing " +
                         base + ": " + c.why + "; move the repository or remove the folder\n");
    EXPECT_EQ(backlog(), initialBacklog);
    EXPECT_EQ(sh("git branch --list 'task/*'", repo).out, "");
    // The refused folder is left empty, so no worktree was created inside it.
    EXPECT_EQ(sh("ls -A '" + base + "/'", repo).out, "");
    EXPECT_EQ(tmuxSessions(), "");
  }
  sh("rm -rf '" + base + "'");
  // The user's own folder, closed to others, is used as before.
  sh("mkdir -m 700 '" + base + "'");
  dispatchAndWaitForReview();
}

}  // namespace
}  // namespace orvane::testing
