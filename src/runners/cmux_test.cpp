/*
 * Checks the cmux runner against a FakeClient that records each argv, sleep and log line and
 * answers registered commands with scripted replies. The pure parsing helpers are checked with
 * tables. newAgent, sendCommand, closeAgent and capturePane are then checked by their exact call
 * sequences, sleeps and log lines. The expectations rely on the fake repeating the last scripted
 * reply once the list runs out and on unregistered commands succeeding, as the single-reply and
 * no-reply cases show. Attempts and delays come from client.deps(); zero or negative values turn
 * into three attempts and a 500ms base.
 */
#include "runners/cmux.h"

#include <gtest/gtest.h>

#include "runners/test_client.h"

namespace orvane::runners {
namespace {

using namespace std::chrono_literals;
using namespace fakes;
using Sleeps = std::vector<std::chrono::milliseconds>;

// The name holds spaces and a colon yet is passed as one argv element; kListSurfaces expects the
// id that the scripted new-workspace replies give.
const std::string kWorktree = "/home/dev/worktree-shop/k3x9q2-fix-login";
const std::string kName = "k3x9q2 - shop: Fix login";
const Argv kNewWorkspace{"cmux", "new-workspace", "--cwd", kWorktree, "--name", kName};
const Argv kListSurfaces{"cmux", "list-pane-surfaces", "--workspace", "workspace:7"};

// The client's socket errors, as it words them.
const ExecResult kRefused = failed(
    1, "Error: Failed to connect to socket at /tmp/cmux.sock (Connection refused, errno 61)\n");
// Its lowered message contains "broken pipe", so it counts as a transport error.
const ExecResult kBrokenPipe =
    failed(1, "Error: Failed to write to socket (Broken pipe, errno 32)\n");
// Contains no transport phrase, so it shows that other errors end the retries at once.
const ExecResult kDenied = failed(1, "Error: permission denied\n");

TEST(Cmux, References) {
  struct Case {
    const char* text;
    const char* workspace;
  };
  // Rows cover a workspace ref ahead of an upper-case UUID, a bare UUID with a trailing newline,
  // and inputs with no valid reference; "workspace:x" has no digits and the UUID is cut short, so
  // that row gives empty.
  const Case cases[] = {
      {"OK workspace:7", "workspace:7"},
      {"OK workspace:12 6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "workspace:12"},
      {"OK 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"* workspace:3  shop  [selected]", "workspace:3"},
      {"OK", ""},
      {"workspace:x 6ba7b810-9dad-11d1-80b4", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWorkspaceID(c.text), c.workspace) << c.text;

  // Round trip of the handle format that newAgent produces.
  auto full = parseCmuxPaneRef("surface:12@workspace:7");
  EXPECT_EQ(full.surface, "surface:12");
  EXPECT_EQ(full.workspace, "workspace:7");
  EXPECT_EQ(full.sendArgs(), (Argv{"--workspace", "workspace:7", "--surface", "surface:12"}));
  auto bare = parseCmuxPaneRef("workspace:7");
  EXPECT_EQ(bare.surface, "");
  EXPECT_EQ(bare.sendArgs(), (Argv{"--workspace", "workspace:7"}));
  EXPECT_EQ(parseCmuxPaneRef("a@b@c").workspace, "b@c");

  struct Line {
    const char* line;
    bool terminal;
  };
  // "browsers.txt" counts as terminal because \b needs a word boundary right after "browser"; the
  // pane line has no surface:N reference.
  const Line lines[] = {{"* surface:4  zsh  [selected]", true},
                        {"  surface:3  browser  http://127.0.0.1:7064/shop/", false},
                        {"  surface:5  markdown  README.md", false},
                        {"  surface:6  markdown-notes", false},  // '-' ends a word
                        {"  surface:8  browsers.txt", true},
                        {"  pane:1  zsh", false},
                        {"", false}};
  for (const auto& l : lines) EXPECT_EQ(isTerminalSurfaceLine(l.line), l.terminal) << l.line;

  struct Transport {
    const char* text;
    bool retry;
  };
  // Mixed case and errno names both match because the message is lowered before the substring
  // checks.
  const Transport errs[] = {{"write: Broken pipe", true},
                            {"write: broken pipe", true},
                            {"send: EPIPE", true},
                            {"connect: ECONNREFUSED", true},
                            {"dial unix: connection refused", true},
                            {"(Connection refused, errno 61)", true},
                            {"permission denied", false},
                            {"workspace not found", false}};
  for (const auto& e : errs) EXPECT_EQ(isRetryableTransportError(Error(e.text)), e.retry) << e.text;
}

TEST(Cmux, NewAgentFindsTheTerminalSurface) {
  struct Case {
    const char* name;
    std::string listing;
    std::string handle;
  };
  // "[selected]" counts only on terminal lines: a selected browser loses to the first zsh line,
  // and a listing with no terminal yields the bare workspace.
  const Case cases[] = {
      {"browser first", "  surface:3  browser  http://127.0.0.1:7064/shop/\n  surface:4  zsh\n",
       "surface:4@workspace:7"},
      {"selected terminal wins",
       "  surface:3  browser\n  surface:4  zsh\n* surface:9  zsh  [selected]\n",
       "surface:9@workspace:7"},
      {"selected browser does not count", "* surface:3  browser  [selected]\n  surface:4  zsh\n",
       "surface:4@workspace:7"},
      {"no terminal", "  surface:3  browser\n", "workspace:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.on(kNewWorkspace, {ok("OK workspace:7\n")});
    client.on(kListSurfaces, {ok(c.listing)});
    Cmux cmux(client.deps());
    EXPECT_EQ(cmux.newAgent({kWorktree, kName}).value_or("?"), c.handle);
    // Exactly two calls and no sleep: a listing that succeeds is never retried.
    EXPECT_EQ(client.calls, (std::vector<Argv>{kNewWorkspace, kListSurfaces}));
    EXPECT_TRUE(client.slept.empty());
  }
}

TEST(Cmux, SurfaceListingFailures) {
  {
    SCOPED_TRACE("fails once");
    FakeClient client;
    client.on(kNewWorkspace, {ok("OK workspace:7")});
    // The first listing fails and the second succeeds, so one 200ms sleep, kSurfaceRetryDelay,
    // separates them.
    client.on(kListSurfaces, {failed(1, "Error: workspace not ready\n"), ok("  surface:4  zsh\n")});
    Cmux cmux(client.deps());
    EXPECT_EQ(cmux.newAgent({kWorktree, kName}).value_or("?"), "surface:4@workspace:7");
    EXPECT_EQ(client.slept, Sleeps{200ms});
    // The listing's own failure is kept out of the log; the warning is enough.
    EXPECT_EQ(client.logged,
              std::vector<std::string>{"level=warn component=runner event=cmux_initial_surface "
                                       "workspace=workspace:7 error=\"cmux list-pane-surfaces "
                                       "failed: Error: workspace not ready\""});
  }
  {
    SCOPED_TRACE("fails twice: the bare workspace, typed into as a whole");
    FakeClient client;
    client.on(kNewWorkspace, {ok("OK workspace:7")});
    // The single scripted failure repeats, so both listings fail, yet newAgent still succeeds with
    // the bare workspace.
    client.on(kListSurfaces, {kBrokenPipe});
    Cmux cmux(client.deps());
    auto handle = cmux.newAgent({kWorktree, kName});
    EXPECT_EQ(handle.value_or("?"), "workspace:7");
    EXPECT_EQ(client.calls, (std::vector<Argv>{kNewWorkspace, kListSurfaces, kListSurfaces}));
    EXPECT_EQ(client.logged.size(), 1u);
    client.calls.clear();
    // With no surface in the handle, send and send-key carry only --workspace.
    ASSERT_TRUE(cmux.sendCommand(*handle, "/tmp/run-agent.sh"));
    EXPECT_EQ(client.calls, (std::vector<Argv>{
                                {"cmux", "send", "--workspace", "workspace:7", "/tmp/run-agent.sh"},
                                {"cmux", "send-key", "--workspace", "workspace:7", "enter"}}));
  }
}

TEST(Cmux, NewAgentErrors) {
  struct Case {
    const char* name;
    ExecResult reply;
    const char* error;
  };
  // Each failure ends newAgent after its one new-workspace call; a refused connection is not
  // retried here, unlike in sendCommand and closeAgent.
  const Case cases[] = {
      {"no id", ok("OK\n"), "cmux new-workspace returned no workspace id: OK"},
      {"client fails", failed(1, "Error: cmux is not running\n"),
       "cmux new-workspace failed: Error: cmux is not running"},
      {"client missing", notInstalled("cmux"),
       "cmux new-workspace: exec: \"cmux\": executable file not found in $PATH"},
      {"transport errors are not retried here", kRefused,
       "cmux new-workspace failed: Error: Failed to connect to socket at /tmp/cmux.sock "
       "(Connection refused, errno 61)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.on(kNewWorkspace, {c.reply});
    Cmux cmux(client.deps());
    auto handle = cmux.newAgent({kWorktree, kName});
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), c.error);
    EXPECT_EQ(client.calls.size(), 1u);
  }
  FakeClient client;
  // A UUID reply becomes both the workspace argument of list-pane-surfaces and the part after '@'
  // in the handle.
  client.on(kNewWorkspace, {ok("OK 6ba7b810-9dad-11d1-80b4-00c04fd430c8")});
  client.on({"cmux", "list-pane-surfaces", "--workspace", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
            {ok("* surface:1  zsh  [selected]")});
  EXPECT_EQ(Cmux(client.deps()).newAgent({kWorktree, kName}).value_or("?"),
            "surface:1@6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

const std::string kHandle = "surface:4@workspace:7";
// The last argument shows that sendCommand types "line one\nline two" as a single line joined with
// a space.
const Argv kSend{"cmux",      "send",      "--workspace",      "workspace:7",
                 "--surface", "surface:4", "line one line two"};
const Argv kEnter{"cmux",      "send-key",  "--workspace", "workspace:7",
                  "--surface", "surface:4", "enter"};

TEST(Cmux, SendRetriesTransportErrors) {
  struct Case {
    const char* name;
    std::vector<ExecResult> send;
    std::vector<ExecResult> enter;
    std::vector<Argv> calls;
    Sleeps slept;
    std::string error;  // empty: success
    std::vector<std::string> logged;
  };
  const std::string refused =
      "cmux send failed: Error: Failed to connect to socket at /tmp/cmux.sock (Connection "
      "refused, errno 61)";
  // Sleeps follow attempt × 500ms under the default three attempts, and the third failure returns
  // without sleeping. When send-key fails with a transport error, the next attempt runs send again
  // before Enter, giving kSend, kEnter, kSend, kEnter.
  const Case cases[] = {
      {"refused twice, then through",
       {kRefused, kRefused, ok()},
       {ok()},
       {kSend, kSend, kSend, kEnter},
       {500ms, 1000ms},
       "",
       {"cmux send attempt 1/3 failed: " + refused + " — retrying",
        "cmux send attempt 2/3 failed: " + refused + " — retrying"}},
      {"refused every time",
       {kRefused},
       {ok()},
       {kSend, kSend, kSend},
       {500ms, 1000ms},
       refused,
       {"cmux send attempt 1/3 failed: " + refused + " — retrying",
        "cmux send attempt 2/3 failed: " + refused + " — retrying"}},
      {"other errors at once",
       {kDenied},
       {ok()},
       {kSend},
       {},
       "cmux send failed: Error: permission denied",
       {}},
      {"Enter lost once: the text is typed again",
       {ok()},
       {kBrokenPipe, ok()},
       {kSend, kEnter, kSend, kEnter},
       {500ms},
       "",
       {"cmux send-key enter attempt 1/3 failed: cmux send-key failed: Error: Failed to write to "
        "socket (Broken pipe, errno 32) — retrying"}},
      {"Enter refused for another reason",
       {ok()},
       {kDenied},
       {kSend, kEnter},
       {},
       "cmux send-key failed: Error: permission denied",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.on(kSend, c.send);
    client.on(kEnter, c.enter);
    Cmux cmux(client.deps());
    auto sent = cmux.sendCommand(kHandle, "line one\nline two");
    // An empty expected error stands for success, so both outcomes compare as strings.
    EXPECT_EQ(sent ? "" : sent.error().message(), c.error);
    EXPECT_EQ(client.calls, c.calls);
    EXPECT_EQ(client.slept, c.slept);
    // Only the retry lines: runCmd's own failure lines come first for each try.
    std::vector<std::string> retries;
    // Filtering on the retry suffix drops runCmd's own failure lines, which come before each retry
    // line.
    for (const auto& line : client.logged) {
      if (line.ends_with("— retrying")) retries.push_back(line);
    }
    EXPECT_EQ(retries, c.logged);
  }
}

TEST(Cmux, CloseRetriesTransportErrors) {
  const Argv close{"cmux", "close-workspace", "--workspace", "workspace:7"};
  {
    FakeClient client;
    Cmux cmux(client.deps());
    // No replies are scripted, so closing succeeds; both handle forms send the same argv because
    // the surface is dropped.
    ASSERT_TRUE(cmux.closeAgent(kHandle));
    ASSERT_TRUE(cmux.closeAgent("workspace:7"));
    EXPECT_EQ(client.calls, (std::vector<Argv>{close, close}));
  }
  {
    SCOPED_TRACE("exhausted");
    FakeClient client;
    client.on(close, {kBrokenPipe});
    Cmux cmux(client.deps());
    auto closed = cmux.closeAgent(kHandle);
    const std::string err =
        "cmux close-workspace failed: Error: Failed to write to socket (Broken pipe, errno 32)";
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), err);
    EXPECT_EQ(client.calls, (std::vector<Argv>{close, close, close}));
    EXPECT_EQ(client.slept, (Sleeps{500ms, 1000ms}));
    // runCmd's line for each failed try comes before the runner's retry or exhaustion line, giving
    // six lines for three attempts.
    const std::string runLog =
        "cmux close-workspace --workspace workspace:7 failed: code=1 stdout= stderr=" +
        kBrokenPipe.err;
    EXPECT_EQ(
        client.logged,
        (std::vector<std::string>{
            runLog, "cmux close-workspace workspace:7 attempt 1/3 failed: " + err + " — retrying",
            runLog, "cmux close-workspace workspace:7 attempt 2/3 failed: " + err + " — retrying",
            runLog, "cmux close-workspace workspace:7 exhausted retries (3 attempts): " + err}));
  }
  {
    SCOPED_TRACE("a workspace that is gone fails at once");
    FakeClient client;
    // "workspace not found" is not a transport error, so there is one call and no sleep.
    client.on(close, {failed(1, "Error: workspace not found: workspace:7\n")});
    Cmux cmux(client.deps());
    EXPECT_EQ(cmux.closeAgent(kHandle).error().message(),
              "cmux close-workspace failed: Error: workspace not found: workspace:7");
    EXPECT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.logged.size(), 1u);  // runCmd's line, no retry or exhaustion line
  }
  {
    SCOPED_TRACE("attempts and delay from the dependencies; zero means the default");
    FakeClient client;
    client.on(close, {kRefused});
    Deps deps = client.deps();
    // Four attempts with a 10ms base give three sleeps: 10, 20 and 30ms.
    deps.closeAttempts = 4;
    deps.closeBaseDelay = 10ms;
    EXPECT_FALSE(Cmux(deps).closeAgent(kHandle));
    EXPECT_EQ(client.slept, (Sleeps{10ms, 20ms, 30ms}));
    client.slept.clear();
    // Zero attempts and a negative delay fall back to three attempts and 500ms, so the sleeps
    // match the default case.
    deps.closeAttempts = 0;
    deps.closeBaseDelay = -1ms;
    EXPECT_FALSE(Cmux(deps).closeAgent(kHandle));
    EXPECT_EQ(client.slept, (Sleeps{500ms, 1000ms}));
  }
}

TEST(Cmux, PanesCannotBeReadBack) {
  FakeClient client;
  Cmux cmux(client.deps());

  // Capture fails with the sentinel error and never reaches the client.
  auto capture = cmux.capturePane(kHandle);
  ASSERT_FALSE(capture);
  EXPECT_TRUE(errors::is(capture.error(), ErrPaneCaptureUnsupported));
  EXPECT_EQ(capture.error().message(), "pane capture not supported by this runner");
  EXPECT_TRUE(client.calls.empty());
}

}  // namespace
}  // namespace orvane::runners
