/*
 * Checks the zellij runner against a FakeClient that records each argv, sleep and log line and
 * answers scripted replies per argv, with an otherwise reply for anything unscripted. The cases
 * cover session naming and handle splitting, validation of list-panes replies, newAgent's polling
 * and its failures, typing followed by Enter and reading the screen, and the refusal to close
 * sessions that lack the prefix. The expectations pin exact argv lists, so a change to the command
 * shape fails here first.
 */
#include "runners/zellij.h"

#include <gtest/gtest.h>

#include "runners/test_client.h"

namespace orvane::runners {
namespace {

using namespace std::chrono_literals;
using namespace fakes;

// The session that the dispatch name "k3x9q2 - shop: Fix login" maps to.
const std::string kSession = "orvane-k3x9q2";
// The exact argv that paneIDForSession sends for each attempt.
const Argv kListPanes{"zellij", "--session", kSession, "action", "list-panes", "--json"};

// What a fresh session shows: the tab and status bars are plugins; the shell
// is terminal 0 (terminal and plugin ids are counted apart).
constexpr const char* kFreshSession = R"([
  {"id":0,"is_plugin":true,"is_focused":false,"is_floating":false,"is_suppressed":false,
   "title":"tab-bar","exited":false,"exit_status":null,"pane_x":0,"pane_y":0,"pane_rows":1,
   "pane_columns":200,"plugin_url":"zellij:tab-bar","is_selectable":false,"tab_id":0,
   "tab_position":0,"tab_name":"Tab #1"},
  {"id":0,"is_plugin":false,"is_focused":true,"is_floating":false,"is_suppressed":false,
   "title":"bash","exited":false,"exit_status":null,"pane_x":0,"pane_y":1,"pane_rows":48,
   "pane_columns":200,"terminal_command":null,"is_selectable":true,"tab_id":0,
   "tab_position":0,"tab_name":"Tab #1"},
  {"id":1,"is_plugin":false,"is_focused":false,"title":"htop","tab_id":0},
  {"id":2,"is_plugin":true,"is_focused":false,"title":"status-bar",
   "plugin_url":"zellij:status-bar","is_selectable":false,"tab_id":0}
])";
// Has only plugin panes, so no terminal id can be found in it.
constexpr const char* kPluginsOnly =
    R"([{"id":0,"is_plugin":true,"title":"tab-bar"},{"id":2,"is_plugin":true,"title":"status-bar"}])";

TEST(Zellij, SessionNamesAndHandles) {
  struct Case {
    const char* name;
    const char* session;
  };
  // "x - y - z" is cut at the first " - ", giving "x". "Über;$(x)" keeps its non-ASCII and shell
  // characters, since only the listed separators are replaced and the name travels as a single
  // argv element.
  const Case cases[] = {
      {"k3x9q2 - shop: Fix login", "orvane-k3x9q2"},
      {"x - y - z", "orvane-x"},
      {" - shop: Fix", "orvane-shop-Fix"},  // the separator at the start is not a cut
      {"a/b\"c'd`e.f:g\th -- i", "orvane-a-b-c-d-e-f-g-h-i"},
      {"--lead and trail--", "orvane-lead-and-trail"},
      {".:/'\"` -", "orvane-orvane-agent"},
      {"", "orvane-orvane-agent"},
      {"Über;$(x)", "orvane-Über;$(x)"},  // one argument to zellij, never a shell word
  };
  for (const auto& c : cases) EXPECT_EQ(zellijSessionName(c.name), c.session) << c.name;

  struct Ref {
    const char* handle;
    const char* session;
    const char* pane;
  };
  // "trailing:" splits into session "trailing" and an empty pane id.
  const Ref refs[] = {{"orvane-k3x9q2:0", "orvane-k3x9q2", "0"},
                      {"7", "", "7"},
                      {"odd:name:12", "odd:name", "12"},
                      {"trailing:", "trailing", ""}};
  for (const auto& r : refs) {
    auto ref = parseZellijPaneRef(r.handle);
    EXPECT_EQ(ref.session, r.session) << r.handle;
    EXPECT_EQ(ref.paneID, r.pane) << r.handle;
  }
}

TEST(Zellij, PaneListReplies) {
  struct Case {
    const char* reply;
    const char* id;
  };
  // Any malformed entry makes the whole reply yield "", because the first pass rejects the list
  // before any entry is picked.
  const Case cases[] = {
      {kFreshSession, "0"},
      {kPluginsOnly, ""},
      {R"([{"id":4}])", "4"},                   // no is_plugin: a terminal
      {R"([{"id":5,"is_plugin":null}])", "5"},  // null: false
      {"[]", ""},
      {"", ""},
      {"There is no active session!", ""},
      {R"({"id":0,"is_plugin":false})", ""},      // not a list
      {R"([{"id":"0","is_plugin":false}])", ""},  // id must be a number
      {R"([{"id":1.5,"is_plugin":false}])", ""},
      {R"([{"is_plugin":false}])", ""},
      {R"([{"id":3,"is_plugin":"no"}])", ""},
      {R"([{"id":0,"is_plugin":false},7])", ""},  // a stray entry spoils the reply
      {R"([{"id":0,"is_plugin":false}] trailing)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstTerminalPaneID(c.reply), c.id) << c.reply;
}

TEST(Zellij, NewAgentWaitsForTheTerminalPane) {
  FakeClient client;
  // The session comes up in the background: the first listings find no
  // session, then only its plugins, then a half-written reply.
  client.on(kListPanes, {failed(1, "Session 'orvane-k3x9q2' not found\n"), ok(kPluginsOnly),
                         ok("[{\"id\":0,"), ok(kFreshSession)});
  Zellij zellij(client.deps());
  auto handle =
      zellij.newAgent({"/home/dev/worktree-shop/k3x9q2-fix-login", "k3x9q2 - shop: Fix login"});
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(*handle, "orvane-k3x9q2:0");
  // One attach followed by four listings; the fourth listing is the first to hold a terminal pane.
  EXPECT_EQ(
      client.calls,
      (std::vector<Argv>{
          {"zellij", "attach", "-b", kSession}, kListPanes, kListPanes, kListPanes, kListPanes}));
  // Four attempts leave three pauses, since none follows the successful one.
  EXPECT_EQ(client.slept, (std::vector<std::chrono::milliseconds>{200ms, 200ms, 200ms}));
  // Listings that fail while waiting leave nothing in the log.
  EXPECT_TRUE(client.logged.empty());
}

TEST(Zellij, NewAgentFailures) {
  {
    SCOPED_TRACE("only plugin panes for two seconds");
    FakeClient client;
    // A single scripted reply answers every listing, so all ten attempts see only plugins.
    client.on(kListPanes, {ok(kPluginsOnly)});
    Zellij zellij(client.deps());
    auto handle = zellij.newAgent({"/w", "k3x9q2 - shop: Fix login"});
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), "zellij: no terminal pane found in session orvane-k3x9q2");
    // Ten listings with a pause between each, and the session is left alone.
    ASSERT_EQ(client.calls.size(), 11u);
    EXPECT_EQ(client.calls.back(), kListPanes);
    // Nine pauses for ten attempts; no pause follows the last one.
    EXPECT_EQ(client.slept, std::vector<std::chrono::milliseconds>(9, 200ms));
  }
  {
    SCOPED_TRACE("zellij not installed");
    FakeClient client;
    // notInstalled sets a run error, so newAgent stops right after the attach and never lists
    // panes.
    client.otherwise = notInstalled("zellij");
    Zellij zellij(client.deps());
    auto handle = zellij.newAgent({"/w", "k3x9q2 - shop: Fix login"});
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(),
              "zellij attach -b orvane-k3x9q2: exec: \"zellij\": executable file not found in "
              "$PATH");
    EXPECT_EQ(client.calls.size(), 1u);
  }
  {
    SCOPED_TRACE("attach complains but the session is there");
    FakeClient client;
    // The attach exits 1, yet the handle still comes from the pane search.
    client.on({"zellij", "attach", "-b", kSession}, {failed(1, "Session already exists\n")});
    client.on(kListPanes, {ok(kFreshSession)});
    Zellij zellij(client.deps());
    EXPECT_EQ(zellij.newAgent({"/w", "k3x9q2 - shop: Fix login"}).value_or(""), "orvane-k3x9q2:0");
  }
}

TEST(Zellij, TypingAndReading) {
  FakeClient client;
  // The typed argument shows the multi-line text joined into one line before it is sent.
  const Argv write{"zellij",      "--session", kSession, "action",
                   "write-chars", "--pane-id", "0",      "line one line two"};
  const Argv enter{"zellij", "--session", kSession, "action", "write", "--pane-id", "0", "13"};
  const Argv dump{"zellij",      "--session", kSession,    "action",
                  "dump-screen", "--full",    "--pane-id", "0"};
  // The dump reply ends in newlines that the expected capture below lacks.
  client.on(dump, {ok("$ claude\n\n  > line one line two\n\n\n")});
  Zellij zellij(client.deps());

  ASSERT_TRUE(zellij.sendCommand("orvane-k3x9q2:0", "line one\nline two\r\n"));
  EXPECT_EQ(zellij.capturePane("orvane-k3x9q2:0").value_or(""),
            "$ claude\n\n  > line one line two");
  // The order matters: the text, then Enter, then the read.
  EXPECT_EQ(client.calls, (std::vector<Argv>{write, enter, dump}));

  // A handle without a session still targets its pane.
  client.calls.clear();
  // "7" has no ':', so it is sent with an empty --session value and pane 7.
  ASSERT_TRUE(zellij.sendCommand("7", "x"));
  EXPECT_EQ(client.calls[0],
            (Argv{"zellij", "--session", "", "action", "write-chars", "--pane-id", "7", "x"}));
}

TEST(Zellij, FailedTypingPressesNoEnter) {
  FakeClient client;
  client.on({"zellij", "--session", "orvane-gone", "action", "write-chars", "--pane-id", "0", "hi"},
            {failed(1, "", "Session 'orvane-gone' not found\n")});
  Zellij zellij(client.deps());
  // The failure is reported from write-chars, so no Enter is sent.
  auto sent = zellij.sendCommand("orvane-gone:0", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "zellij --session failed: Session 'orvane-gone' not found");
  EXPECT_EQ(client.calls.size(), 1u);
  // Failures on the zellij() path are logged with their argv, exit code, stdout and stderr.
  EXPECT_EQ(client.logged,
            std::vector<std::string>{"zellij --session orvane-gone action write-chars --pane-id 0 "
                                     "hi failed: code=1 stdout=Session 'orvane-gone' not found\n "
                                     "stderr="});
}

TEST(Zellij, ClosesOnlyItsOwnSessions) {
  FakeClient client;
  Zellij zellij(client.deps());
  ASSERT_TRUE(zellij.closeAgent("orvane-k3x9q2:0"));
  EXPECT_EQ(client.calls, (std::vector<Argv>{{"zellij", "delete-session", "-f", kSession}}));

  // These cover another session's name, a bare pane id, and a name that is the prefix minus its
  // dash.
  for (const char* handle : {"main:3", "7", "orvane:1"}) {
    client.calls.clear();
    client.logged.clear();
    auto closed = zellij.closeAgent(handle);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), std::string("zellij: cannot close orchestrator pane \"") +
                                            handle + "\" — use orvane stop instead");
    // The refusal happens before any zellij call is made.
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(client.logged,
              std::vector<std::string>{std::string("level=warn component=runner "
                                                   "event=zellij_close_orchestrator handle=") +
                                       handle + " — refusing to close non-agent session"});
  }

  // A delete that fails because the session is already gone is still returned as an error.
  client.on({"zellij", "delete-session", "-f", "orvane-gone"},
            {failed(1, "No session named \"orvane-gone\" found.\n")});
  EXPECT_EQ(zellij.closeAgent("orvane-gone:0").error().message(),
            "zellij delete-session failed: No session named \"orvane-gone\" found.");
}

TEST(Zellij, MissingClient) {
  FakeClient client;
  client.otherwise = notInstalled("zellij");
  Zellij zellij(client.deps());
  // The error names the client and its first argument, followed by the exec failure.
  EXPECT_EQ(zellij.sendCommand("orvane-k3x9q2:0", "x").error().message(),
            "zellij --session: exec: \"zellij\": executable file not found in $PATH");
}

}  // namespace
}  // namespace orvane::runners
