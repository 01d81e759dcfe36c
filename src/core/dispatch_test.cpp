// Dispatch (and the follow-up, board action and discard after it) over the
// zellij and cmux runners, whose clients cannot run here: a fake client
// answers with recorded replies, and the tests check what the engine made
// the runner type and close, next to the real git side.
#include "core/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "core/chat_relay.h"
#include "core/discard.h"
#include "core/errors.h"
#include "core/follow_up.h"
#include "core/test_doubles.h"
#include "core/test_project.h"
#include "runners/cmux.h"
#include "runners/test_client.h"
#include "runners/zellij.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

using runners::fakes::Argv;
using runners::fakes::failed;
using runners::fakes::FakeClient;
using runners::fakes::ok;
using testing::sh;
namespace fs = std::filesystem;

constexpr const char* kTasks =
    "agents:\n"
    "  - id: fake\n"
    "    label: Fake Agent\n"
    "    command: fake-agent {prompt}\n"
    "---\n"
    "### Work <!-- id:l1st01 -->\n"
    "- [ ] Fix login <!-- id:a1b2c3 -->\n"
    "  > Make the redirect work.\n";

// A list-panes reply in which only the entry with id 0 and is_plugin false is a terminal, so the
// zellij runner types into pane 0 and the handle becomes session:0.
constexpr const char* kFreshZellijSession =
    R"([{"id":0,"is_plugin":true,"title":"tab-bar","plugin_url":"zellij:tab-bar"},)"
    R"({"id":0,"is_plugin":false,"is_focused":true,"title":"bash"},)"
    R"({"id":2,"is_plugin":true,"title":"status-bar","plugin_url":"zellij:status-bar"}])";

// Uses a real git repository from TestProject and a FakeClient for the multiplexer's command line.
// Every runner the engine builds, including later ones from runnerFactory, records its calls in
// client.
class Multiplexer : public TestProject {
 protected:
  // A project whose backlog names `kind`, and an engine whose runners all
  // talk to `client`.
  void makeProject(const std::string& kind, const std::string& homeDir = "") {
    // Commits the backlog, then keeps the text in original so later checks can compare the file
    // byte for byte.
    commitBacklog("---\nrunner: " + kind + "\n" + kTasks);
    original = backlog();
    auto runner = runners::newRunner(kind, client.deps());
    ASSERT_TRUE(runner);
    auto u = std::make_unique<fakes::RecordingUI>();
    ui = u.get();
    Deps d = deps();
    if (!homeDir.empty()) d.home = homeDir;
    d.runner = std::move(*runner);
    d.ui = std::move(u);
    d.runnerFactory = [this](const std::string& k) { return runners::newRunner(k, client.deps()); };
    // A zero watch makes runSteps skip watchStart, so dispatch returns right after the launcher is
    // typed.
    d.agentStartWatch = std::chrono::milliseconds(0);
    project = std::make_unique<Project>(std::move(d));
  }
  Result<DispatchReport> dispatch() {
    return Dispatch(*project).run({.taskID = "a1b2c3", .agentID = "fake"});
  }
  std::string launcher() const { return home.path() + "/.orvane/tasks/a1b2c3/run-agent.sh"; }
  std::string worktree() const { return root.file("worktree-app/a1b2c3-fix-login"); }
  std::string record() const {
    return testing::slurp(home.path() + "/.orvane/tasks/a1b2c3/meta.json");
  }
  // Replaces the character inside "- [ ]", three characters after the line starts, so
  // withStatus('~') gives "- [~] Fix login".
  std::string withStatus(char status) const {
    std::string text = original;
    text[text.find("- [ ] Fix login") + 3] = status;
    return text;
  }
  // Dispatch, then discard, checking the git and backlog side in between.
  void dispatchAndDiscard(const std::string& handle) {
    ASSERT_TRUE(dispatch());
    EXPECT_EQ(root.read("app/TODO.md"), withStatus('~'));
    EXPECT_TRUE(fs::exists(worktree() + "/seed.txt"));
    EXPECT_NE(record().find("\"agentHandle\": \"" + handle + "\""), std::string::npos) << record();
    // Keeps the dispatch's calls apart, so the discard checks below start from an empty call list.
    dispatched = client.calls;
    client.calls.clear();

    ASSERT_TRUE(Discard(*project).run("a1b2c3"));
    EXPECT_EQ(ui->notices.back(),
              (fakes::Notice{"\"Fix login\" discarded and reset to todo", "info"}));
    EXPECT_EQ(root.read("app/TODO.md"), original);
    EXPECT_FALSE(fs::exists(worktree()));
    EXPECT_EQ(branches(), "main\n");
    EXPECT_EQ(record(), "");
  }

  std::string original;  // the backlog as committed
  FakeClient client;
  std::unique_ptr<Project> project;
  fakes::RecordingUI* ui = nullptr;
  std::vector<Argv> dispatched;
};

// Dispatch attaches the session in the background, lists its panes, types the launcher into pane
// 0, then writes 13 to it. Discard afterwards makes exactly one call, deleting the session.
TEST_F(Multiplexer, ZellijDispatchDiscard) {
  makeProject("zellij");
  const std::string session = "orvane-a1b2c3";
  client.on({"zellij", "--session", session, "action", "list-panes", "--json"},
            {ok(kFreshZellijSession)});
  dispatchAndDiscard(session + ":0");
  EXPECT_EQ(
      dispatched,
      (std::vector<Argv>{
          {"zellij", "attach", "-b", session},
          {"zellij", "--session", session, "action", "list-panes", "--json"},
          {"zellij", "--session", session, "action", "write-chars", "--pane-id", "0", launcher()},
          {"zellij", "--session", session, "action", "write", "--pane-id", "0", "13"}}));
  EXPECT_EQ(client.calls, (std::vector<Argv>{{"zellij", "delete-session", "-f", session}}));
}

TEST_F(Multiplexer, ZellijFollowUpIsCheckedOnScreen) {
  makeProject("zellij");
  const std::string session = "orvane-a1b2c3";
  client.on({"zellij", "--session", session, "action", "list-panes", "--json"},
            {ok(kFreshZellijSession)});
  ASSERT_TRUE(dispatch());
  // The text the follow-up types: the message wrapped with the task id and what to do with the
  // backlog when done.
  const std::string line =
      "Follow-up on task a1b2c3: add a test — when done, set the task to doing, then review, in "
      "the main TODO.md.";
  const Argv dump{"zellij",      "--session", session,     "action",
                  "dump-screen", "--full",    "--pane-id", "0"};
  // Still for three looks after the first, typed, then seen on screen.
  client.on(dump, {ok("> working\n"), ok("> working\n"), ok("> working\n"), ok("> working\n"),
                   ok("> working\n> " + line + "\n")});
  client.calls.clear();
  // Four dumps come before the typing and one after, using the five queued replies. Only the fifth
  // reply shows the typed line.
  ASSERT_TRUE(FollowUp(*project).run({.taskID = "a1b2c3", .message = "add a test"}));
  EXPECT_EQ(client.calls,
            (std::vector<Argv>{
                dump,
                dump,
                dump,
                dump,
                {"zellij", "--session", session, "action", "write-chars", "--pane-id", "0", line},
                {"zellij", "--session", session, "action", "write", "--pane-id", "0", "13"},
                dump}));
}

// cmux opens a workspace named like the zellij pane title. The agent handle joins the selected
// surface and that workspace, as surface:4@workspace:7.
TEST_F(Multiplexer, CmuxDispatchBoardActionDiscard) {
  makeProject("cmux");
  const Argv newWorkspace{"cmux",     "new-workspace", "--cwd",
                          worktree(), "--name",        "a1b2c3 - app: Fix login"};
  const Argv surfaces{"cmux", "list-pane-surfaces", "--workspace", "workspace:7"};
  client.on(newWorkspace, {ok("OK workspace:7\n")});
  // Of two surfaces, the one marked * and [selected] gets the launcher, not the browser surface:3.
  client.on(surfaces, {ok("  surface:3  browser  http://127.0.0.1:7064/app/\n"
                          "* surface:4  zsh  [selected]\n")});
  // The first Enter is lost on a broken socket; the launcher is typed again.
  const Argv enter{"cmux",      "send-key",  "--workspace", "workspace:7",
                   "--surface", "surface:4", "enter"};
  // The first send-key reply fails and the second succeeds. The expected calls show send and enter
  // repeated once, after a single 500 ms sleep.
  client.on(enter, {failed(1, "Error: Failed to write to socket (Broken pipe, errno 32)\n"), ok()});

  dispatchAndDiscard("surface:4@workspace:7");
  const Argv send{"cmux",      "send",      "--workspace", "workspace:7",
                  "--surface", "surface:4", launcher()};
  EXPECT_EQ(dispatched, (std::vector<Argv>{newWorkspace, surfaces, send, enter, send, enter}));
  EXPECT_EQ(client.slept, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  EXPECT_EQ(client.calls,
            (std::vector<Argv>{{"cmux", "close-workspace", "--workspace", "workspace:7"}}));

  // cmux panes cannot be read back: the orchestrator gets its command unverified.
  client.calls.clear();
  // Board actions go straight to the surface named in the call, as send then enter, with no screen
  // read back.
  ASSERT_TRUE(ChatRelay(*project).routeBoardAction(
      {.kind = "cmux", .handle = "surface:3@workspace:2"}, "a1b2c3", "/orvane-approve a1b2c3"));
  EXPECT_EQ(client.calls, (std::vector<Argv>{{"cmux", "send", "--workspace", "workspace:2",
                                              "--surface", "surface:3", "/orvane-approve a1b2c3"},
                                             {"cmux", "send-key", "--workspace", "workspace:2",
                                              "--surface", "surface:3", "enter"}}));
}

// The launcher's path is typed into the new pane; one that a terminal would
// act on is refused before anything exists.
TEST_F(Multiplexer, AnUntypableLauncherPathIsRefusedFirst) {
  // The escape byte comes right after "/odd", so it sits at byte home.size()+4 of the launcher
  // path, the offset the message and the log both expect.
  const std::string odd = home.path() + "/odd\x1b]0;x\x07";
  fs::create_directories(odd);
  makeProject("zellij", odd);
  auto r = dispatch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrUntypableText));
  EXPECT_EQ(r.error().message(),
            "dispatch: the launcher path " + quote(odd + "/.orvane/tasks/a1b2c3/run-agent.sh") +
                " holds control character \"\\x1b\" at byte " +
                std::to_string(home.path().size() + 4) +
                ", which a terminal would act on rather than show; nothing was dispatched");
  EXPECT_EQ(logs.back(), "level=warn component=dispatch event=refused task=a1b2c3 reason=" +
                             quote("control character \"\\x1b\" at byte " +
                                   std::to_string(home.path().size() + 4)));
  // Refused before any runner call, backlog change or branch, and before the .orvane directory is
  // created under the odd home.
  EXPECT_TRUE(client.calls.empty());
  EXPECT_EQ(root.read("app/TODO.md"), original);
  EXPECT_EQ(branches(), "main\n");
  EXPECT_FALSE(fs::exists(odd + "/.orvane"));
}

// Three ways a pane can fail to appear: zellij lists only a plugin pane, cmux answers without a
// workspace id, or cmux is not installed. Each case starts from a fresh repository and client.
// Each must leave backlog, worktree, branches, record and tracking as before.
TEST_F(Multiplexer, DispatchWithoutAPaneIsRolledBack) {
  struct Case {
    const char* kind;
    Argv command;
    runners::ExecResult reply;
    std::string error;
  };
  const Case cases[] = {
      {"zellij",
       {"zellij", "--session", "orvane-a1b2c3", "action", "list-panes", "--json"},
       ok(R"([{"id":0,"is_plugin":true,"title":"tab-bar"}])"),
       "runner newAgent: zellij: no terminal pane found in session orvane-a1b2c3"},
      {"cmux",
       {"cmux", "new-workspace", "--cwd", root.file("worktree-app/a1b2c3-fix-login"), "--name",
        "a1b2c3 - app: Fix login"},
       ok("OK\n"),
       "runner newAgent: cmux new-workspace returned no workspace id: OK"},
      {"cmux",
       {"cmux", "new-workspace", "--cwd", root.file("worktree-app/a1b2c3-fix-login"), "--name",
        "a1b2c3 - app: Fix login"},
       runners::fakes::notInstalled("cmux"),
       "runner newAgent: cmux new-workspace: exec: \"cmux\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    freshRepo();
    client = FakeClient();
    client.on(c.command, {c.reply});
    makeProject(c.kind);
    auto r = dispatch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(root.read("app/TODO.md"), original);
    EXPECT_FALSE(fs::exists(worktree()));
    EXPECT_EQ(branches(), "main\n");
    EXPECT_EQ(record(), "");
    EXPECT_TRUE(project->tracked().empty());
    // Nothing was typed anywhere.
    for (const auto& call : client.calls) {
      EXPECT_EQ(std::ranges::count_if(
                    call, [](const std::string& a) { return a == "write-chars" || a == "send"; }),
                0);
    }
  }
}

}  // namespace
}  // namespace orvane::core
