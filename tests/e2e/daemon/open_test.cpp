// The open commands through the built binary: the editor and the desktop's
// file handler for the backlog, and the board commands against a stand-in
// daemon, with fake xdg-open, xrandr and browser programs on a PATH of the
// test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "support/test_http_server.h"
#include "test_e2e.h"
#include "test_ports.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// A script that writes its arguments, one per line, to `out`.
std::string recorder(const std::string& out, const std::string& extra = "") {
  // The whole loop's output is redirected to `out` at once, so each run replaces the file rather
  // than adding to it; `extra` becomes further lines of the script, run after the recording.
  return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\n" + extra;
}

// Each test gets a git repo under a directory name with a space, holding a one-task backlog, plus
// a home, a PATH of fakes then tools, and a salt whose daemon port this process holds a lock on.
class Open : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in "my shop" checks that the backlog path reaches editors and handlers as a single
    // argument.
    repo = root.path() + "/my shop";
    sh("mkdir -p '" + repo + "'");
    initRepo(repo);
    root.write("my shop/TODO.md", "### Backend\n- [ ] A task <!-- id:a1b2c3 -->\n");
    // Only what the commands need: git, and the fakes each test adds.
    sh("ln -s \"$(command -v git)\" " + tools.file("git") + " && ln -s \"$(command -v sh)\" " +
       tools.file("sh"));
    // A salt whose derived port nothing listens on (and no other test
    // takes while this one runs), so the board commands find the stand-in
    // daemon through its control-socket file.
    auto claimed = claimDaemonPort(
        [&](const std::string& candidate) {
          // The lambda sets the fixture's salt before calling `orvane`, so that call derives the
          // port from this candidate.
          salt = candidate;
          // atoi stops at the trailing newline; output that is not a number yields 0.
          return std::atoi(orvane({"path", "port"}).out.c_str());
        },
        0, "open");
    ASSERT_TRUE(claimed) << "no free daemon port";
    salt = claimed->salt;
    // The lock lives as long as the fixture, keeping other tests off this port until the test
    // ends.
    portLock = std::move(claimed->lock);
  }

  CliRun orvane(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // Only the fakes and the tools directories are searched, fakes first, so a program no test has
    // faked is not found at all.
    env.push_back("PATH=" + fakes.path() + ":" + tools.path());
    env.push_back("ORVANE_STAMP_SALT=" + salt);
    bool editorSet = false;
    for (const auto& e : env) editorSet = editorSet || e.starts_with("EDITOR=");
    // Without an EDITOR from the caller it is set empty, which sends `orvane open` to the
    // desktop's file handler.
    if (!editorSet) env.push_back("EDITOR=");
    return runOrvane(args, repo, home.path(), env);
  }

  void fake(const std::string& name, const std::string& script) {
    fakes.write(name, script);
    // The script must be executable for the PATH lookup to run it.
    sh("chmod +x " + fakes.file(name));
  }

  // A stand-in daemon answering the orchestrator probe, found through
  // ~/.orvane/daemon-<port>.sock.
  std::unique_ptr<TestHttpServer> daemon(std::string answer) {
    // Every request gets the same canned reply, whatever its target.
    auto server = std::make_unique<TestHttpServer>(
        [answer = std::move(answer)](const RecordedRequest&) { return answer; });
    // An empty file named after the server's port is enough for the board commands to find this
    // server as the daemon.
    home.write(".orvane/daemon-" + std::to_string(server->port()) + ".sock", "");
    return server;
  }

  static std::string alive() { return TestHttpServer::reply(200, R"({"alive":true})"); }

  template <class Fn>
  static bool eventually(Fn check) {
    // At most 100 checks 50 ms apart, about 5 s.
    for (int i = 0; i < 100; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir root, home, fakes, tools, out;
  std::string repo, salt;
  UniqueFd portLock;
};

TEST_F(Open, EditorWithOptionsGetsThePathAsOneWord) {
  fake("editor", recorder(out.file("args")));
  auto r = orvane({"open"}, {"EDITOR=" + fakes.file("editor") + " --wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out.file("args")), "--wait\n" + repo + "/TODO.md\n");

  fake("bad-editor", "#!/bin/sh\nexit 3\n");
  auto bad = orvane({"open"}, {"EDITOR=" + fakes.file("bad-editor")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "run $EDITOR: exit status 3\n");
}

TEST_F(Open, WithoutAnEditorTheFileHandlerOpensTheBacklog) {
  auto missing = orvane({"open"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.err,
      "open \"" + repo + "/TODO.md\": exec: \"xdg-open\": executable file not found in $PATH\n");

  fake("xdg-open", recorder(out.file("args")));
  auto r = orvane({"open"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out.file("args")), repo + "/TODO.md\n");

  // The handler's stderr is trimmed of its spaces and newline before it goes into the error.
  fake("xdg-open", "#!/bin/sh\necho '  no handler for text/markdown  ' >&2\nexit 4\n");
  auto failed = orvane({"open"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "open \"" + repo + "/TODO.md\": no handler for text/markdown\n");

  auto args = orvane({"open", "extra"});
  EXPECT_EQ(args.status, 1);
  EXPECT_EQ(args.err, "unknown command \"extra\" for \"orvane open\"\n");
}

TEST_F(Open, BoardCommandsNeedARunningDaemon) {
  // (That the lookup does not wait when no control socket answers is
  // FindDaemonPort.NoWaitWhereNoControlSocketAnswers.)
  for (const char* sub : {"browser", "tui", "desktop"}) {
    // No control-socket file exists in this home, so each board command finds no daemon.
    auto r = orvane({"open", sub});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvane is not running — run `/orvane-start` in your chat first\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Open, BoardCommandsNeedALiveChat) {
  struct Case {
    std::string answer;
    std::string err;
  };
  // A 404 from the probe means the project was never started; a 200 with alive false means its
  // chat is gone.
  const Case cases[] = {
      {TestHttpServer::reply(404, R"({"error":"not found"})"),
       "orvane hasn't been started for \"my-shop\" — run `/orvane-start` in your chat first\n"},
      {TestHttpServer::reply(200, R"({"kind":"tmux","handle":"main","alive":false})"),
       "no chat connected to orvane for \"my-shop\" — run `/orvane-start` in your chat to "
       "reconnect\n"},
  };
  for (const auto& c : cases) {
    auto server = daemon(c.answer);
    auto r = orvane({"open", "browser"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    ASSERT_FALSE(server->requests().empty());
    // The probe names the project "my-shop" for the directory "my shop".
    EXPECT_EQ(server->requests().back().target, "/api/my-shop/orchestrator");
  }
}

TEST_F(Open, BrowserPrintsTheBoardAndOpensIt) {
  auto server = daemon(alive());
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/my-shop/";
  fake("xdg-open", recorder(out.file("args")));
  auto r = orvane({"open", "browser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "board: " + url + "\n");
  EXPECT_EQ(slurp(out.file("args")), url + "\n");

  // Opening it is a courtesy: a failing handler does not fail the command.
  fake("xdg-open", "#!/bin/sh\nexit 1\n");
  auto again = orvane({"open", "browser"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "board: " + url + "\n");
}

TEST_F(Open, DesktopStartsABrowserWindowAtTheRightEdge) {
  auto server = daemon(alive());
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/my-shop/";
  // No browser program is on PATH yet.
  auto none = orvane({"open", "desktop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "no Chromium-based browser found (tried Chrome, Edge, Brave, Chromium, Arc) — install "
            "one or use `orvane open browser`\n");

  fake("chromium", recorder(out.file("args")));
  // With a 2560 x 1440 screen the window takes a quarter of the width, 640, at x = 2560 - 640 =
  // 1920, full height.
  fake("xrandr",
       "#!/bin/sh\nprintf 'Screen 0: current 2560 x 1440\\n   2560x1440     59.95*+\\n'\n");
  auto r = orvane({"open", "desktop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "board: " + url + "\n");
  // The browser is started without being waited for; the record is complete once its last
  // argument, ending in "0", is written.
  ASSERT_TRUE(eventually([&] { return slurp(out.file("args")).ends_with("0\n"); }));
  const std::string dataDir = home.path() + "/.orvane/webapp";
  EXPECT_EQ(slurp(out.file("args")), "--app=" + url + "\n--user-data-dir=" + dataDir +
                                         "\n--no-first-run\n--no-default-browser-check\n"
                                         "--window-size=640,1440\n--window-position=1920,0\n");
  // The browser's profile directory is created with mode 0750.
  EXPECT_EQ(fileMode(dataDir), 0750u);

  // Without xrandr and xdpyinfo: a quarter of 1920 x 1080.
  sh("rm " + fakes.file("xrandr") + " " + out.file("args"));
  // With the 1920 x 1080 fallback: width 480, x = 1920 - 480 = 1440.
  fake("google-chrome-stable", recorder(out.file("chrome")));
  auto fallback = orvane({"open", "desktop"});
  ASSERT_EQ(fallback.status, 0) << fallback.err;
  ASSERT_TRUE(eventually([&] { return slurp(out.file("chrome")).ends_with("0\n"); }));
  EXPECT_NE(slurp(out.file("chrome")).find("--window-size=480,1080\n--window-position=1440,0\n"),
            std::string::npos);
  EXPECT_EQ(slurp(out.file("args")), "");  // the earlier candidate won
}

TEST_F(Open, TerminalBoardNeedsATerminal) {
  auto server = daemon(alive());
  // The test's standard input is not a terminal, so the terminal board refuses before drawing
  // anything.
  auto r = orvane({"open", "tui"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "terminal board: standard input is not a terminal\n");
}

}  // namespace
}  // namespace orvane::testing
