// doctor against a real daemon, started the way a developer starts it:
// `orvane start` from a terminal, naming the chat pane.
#include "base/files.h"
#include "test_loop.h"

namespace orvane::testing {
namespace {

class DoctorWithDaemon : public LoopProject {
 protected:
  // A terminal, not a chat: no chat environment variables.
  const std::vector<std::string> bare{
      "CLAUDECODE=", "OPENCODE=",      "PI_CODING_AGENT=", "PI_AGENT_ID=",     "PI_AGENT_NAME=",
      "PI_RUNTIME=", "PI_SESSION_ID=", "CODEX_THREAD_ID=", "CODEX_SESSION_ID="};
};

TEST_F(DoctorWithDaemon, SeesTheDaemonTheOrchestratorAndTheQueue) {
  home.write(".claude/skills/orvane-start/SKILL.md", "x");
  root.write("shop/TODO.md", backlog() + "- [?] Ready <!-- id:e7f8a9 -->\n");
  git("branch task/e7f8a9-ready");  // an agent worked on it: it is announced
  const std::string p = std::to_string(port);

  auto start = orvane({"start", "--orchestrator", "tmux:main:1.0"}, bare);
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  ASSERT_NE(start.out.find("orvane daemon: http://127.0.0.1:" + p + " (pid "), std::string::npos)
      << start.out;

  // Registered with an orchestrator a moment ago, so the router counts as
  // alive for a few seconds. The task in review was queued as a
  // notification, and doctor's poll leases it.
  auto doctor = orvane({"doctor"}, bare);
  EXPECT_EQ(doctor.status, 0);
  EXPECT_NE(doctor.out.find("✓ config: runner=tmux, agents=[]\n"
                            "✓ TODO.md: runner=tmux, 1 agents, 3 tasks\n"
                            "✓ agent fake: " FIXTURES_DIR "/fake-agent (on PATH)\n"
                            "✓ daemon: running on :" +
                            p +
                            "\n"
                            "✓ orchestrator: tmux:main:1.0 (alive, canDispatch=true)\n"
                            "✓ actions queue: 1 pending\n"
                            "✓ skills: installed in [claude-code]\n"
                            "\nAll checks passed. orvane is healthy.\n"),
            std::string::npos)
      << doctor.out;
  // The lease holds the notification back from the next poll.
  auto again = orvane({"doctor"}, bare);
  EXPECT_NE(again.out.find("✓ actions queue: 0 pending\n"), std::string::npos) << again.out;

  // A project the daemon does not know.
  TempDir other;
  initRepo(other.path());
  other.write("TODO.md", "---\nrunner: tmux\n---\n");
  auto env = this->env;
  env.insert(env.end(), bare.begin(), bare.end());
  auto unknown = runOrvane({"doctor"}, other.path(), home.path(), env);
  EXPECT_EQ(unknown.status, 0);
  const std::string slug = files::baseName(other.path());
  EXPECT_NE(unknown.out.find("✓ daemon: running on :" + p + "\n✗ orchestrator: project \"" + slug +
                             "\" not registered\n✓ actions queue: 0 pending\n"),
            std::string::npos)
      << unknown.out;
  EXPECT_NE(unknown.out.find("  ✗ orchestrator\n    → run `/orvane-start` in a chat session\n"),
            std::string::npos);

  auto stop = orvane({"stop"});
  EXPECT_EQ(stop.out, "orvane: stopped daemon on :" + p + "\n") << stop.err;
  auto down = orvane({"doctor"}, bare);
  EXPECT_NE(down.out.find("✗ daemon: not running on :" + p + "\n✓ skills:"), std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find("  ✗ daemon — not running on :" + p +
                          "\n    → run `orvane start` from a chat session\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
