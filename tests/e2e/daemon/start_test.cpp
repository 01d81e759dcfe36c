// `orvane start` and `orvane stop` from a terminal: the warnings, the
// starter backlog, the errors, and stopping what is there.
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "test_loop.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Gives the project fixture a way to run `orvane start` with every chat marker variable set to
// empty, so the command behaves as if typed in a bare terminal and not inside a coding chat.
class Start : public LoopProject {
 protected:
  // A terminal, not a chat.
  const std::vector<std::string> bare{
      "CLAUDECODE=", "OPENCODE=",      "PI_CODING_AGENT=", "PI_AGENT_ID=",     "PI_AGENT_NAME=",
      "PI_RUNTIME=", "PI_SESSION_ID=", "CODEX_THREAD_ID=", "CODEX_SESSION_ID="};
  // Adds the empty markers after the fixture's environment and then `extra`. The command runs in
  // `dir`, so the same helper can start orvane from folders other than the fixture's project.
  CliRun startIn(const std::string& dir, std::vector<std::string> extra = {}) {
    auto e = env;
    e.insert(e.end(), bare.begin(), bare.end());
    e.insert(e.end(), extra.begin(), extra.end());
    return runOrvane({"start"}, dir, home.path(), e);
  }
};

TEST_F(Start, FromABareTerminalWarnsAndStartsNoRouter) {
  // A bare terminal still succeeds. The warning goes to stderr, and only the daemon line, not a
  // router line, appears on stdout.
  auto r = startIn(repo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "warning: `orvane start` was invoked from a bare terminal — no orchestrator session "
            "was bootstrapped.\nFor the full flow (session prompt + board surface), run "
            "`/orvane-start` from inside Claude Code, Open Code, or Pi (`$orvane-start` in Codex) "
            "instead.\n");
  EXPECT_NE(r.out.find(fmt::format("orvane daemon: http://127.0.0.1:{} (pid ", port)),
            std::string::npos);
  EXPECT_EQ(r.out.find("orvane router:"), std::string::npos);
  EXPECT_EQ(http("POST", api("dispatch"), R"({"taskId":"a1b2c3","agentId":"fake"})").status, 409);

  // A second start in the same project finds the daemon on this test's port and prints only the
  // already-running line.
  auto again = startIn(repo);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, fmt::format("orvane daemon: http://127.0.0.1:{} (already running)\n", port));
}

TEST_F(Start, ProjectsWithoutABacklog) {
  // A git repository gets the starter backlog.
  sh("mkdir -p fresh && cd fresh && git init -q -b main .", root.path());
  // The fresh repository has no backlog, so start writes one with at least one `### ` list
  // heading. The daemon then serves the project under the slug "fresh".
  auto fresh = startIn(root.file("fresh"));
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_NE(root.read("fresh/TODO.md").find("### "), std::string::npos);
  EXPECT_EQ(http("GET", "/api/fresh/tasks").status, 200);

  // Neither a backlog nor a repository: a clear error, with or without a
  // daemon already running.
  sh("mkdir -p plain", root.path());
  const std::string plain = root.file("plain");
  const std::string why = "no TODO.md or TODO.local.md in " + plain +
                          ", and no git repository here either — run `orvane init` to set up the "
                          "project before `orvane start`\n";
  auto running = startIn(plain);
  EXPECT_EQ(running.status, 1);
  EXPECT_TRUE(running.err.ends_with("instead.\n" + why)) << running.err;  // after the warning
  EXPECT_FALSE(fs::exists(plain + "/TODO.md"));
  // With the daemon stopped, start launches a new one before it fails. The error therefore reports
  // the new pid ahead of the same reason.
  orvane({"stop"});
  auto stopped = startIn(plain);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("instead.\ndaemon started (pid "), std::string::npos) << stopped.err;
  EXPECT_TRUE(stopped.err.ends_with(") but registering cwd failed: " + why)) << stopped.err;
}

TEST_F(Start, AChatWithABadOrchestratorFails) {
  // CLAUDECODE=1 marks a chat, so stderr holds only the orchestrator error. The spaces around
  // "screen:1" are dropped, since the reported kind is "screen".
  auto r = orvane({"start", "--orchestrator", "  screen:1  "}, {"CLAUDECODE=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "--orchestrator: orchestrator: unknown kind \"screen\" (want cmux|tmux|zellij)\n");
  // access() fails when the socket file does not exist, which shows the rejected option stopped
  // start before any daemon was launched.
  EXPECT_NE(::access(sockPath().c_str(), F_OK), 0);  // nothing was started
}

TEST_F(Start, StopAllCleansStaleSockets) {
  sh("mkdir -p " + home.path() + "/.orvane");
  {  // a socket file nobody answers on, as a killed daemon leaves it
    // The socket is bound but never listened on, then closed. Its file stays, but nothing accepts
    // connections on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.orvane/daemon-7099.sock",
                  home.path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // This socket name carries no port, so `stop --all` skips it and reports that on stderr.
  home.write(".orvane/daemon-x.sock", "");
  ASSERT_EQ(startIn(repo).status, 0);
  // Stop every daemon socket in the home: the live one is stopped, and the bound-but-dead one is
  // cleaned up.
  auto r = orvane({"stop", "--all"});
  EXPECT_EQ(r.status, 0);
  // In name order: this build's daemon (7064-7079), then the stale one.
  EXPECT_EQ(
      r.out,
      fmt::format("orvane: stopped daemon on :{}\norvane: cleaned stale socket on :7099\n", port))
      << r.out;
  EXPECT_EQ(r.err, "orvane: skipping unrecognised socket daemon-x.sock\n");
  // Cleaning a stale socket deletes its file.
  EXPECT_FALSE(fs::exists(home.path() + "/.orvane/daemon-7099.sock"));
  // After `--all`, a plain stop finds no daemon on this test's port.
  EXPECT_EQ(orvane({"stop"}).out, "orvane: no daemon listening — nothing to stop\n");
}

}  // namespace
}  // namespace orvane::testing
