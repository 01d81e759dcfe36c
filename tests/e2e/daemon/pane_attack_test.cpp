// Attacks on what reaches a pane, with a real tmux server and the fake agent:
// a follow-up typed into a pane whose agent has ended runs in its shell;
// control bytes of a message or a task title act on a terminal; a pane
// handle that names nothing, or the wrong pane, makes tmux pick a pane of
// its own choosing, the developer's chat among them.
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGone =
    "the agent of task {} is no longer running (its pane is a shell); dispatch again or "
    "discard\n";

class PaneAttack : public LoopProject {
 protected:
  std::string sessions() { return tmux("list-sessions -F '#S'", false).out; }
  // Wrapped lines joined: a long line is not split where the pane is narrow.
  std::string screenOf(const std::string& session) {
    return tmux("capture-pane -p -J -S -200 -t '=" + session + ":'", false).out;
  }
  std::string taskFile(const std::string& id, const std::string& name) {
    return home.path() + "/.orvane/tasks/" + id + "/" + name;
  }
  std::string recordedHandle(const std::string& id) {
    std::string meta = slurp(taskFile(id, "meta.json"));
    const std::string key = "\"agentHandle\": \"";
    size_t at = meta.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return meta.substr(at, meta.find('"', at) - at);
  }
  // The pane's shell has the terminal again: it is the foreground process
  // group of its tty (field 8 of /proc/<pid>/stat).
  bool shellAtPrompt(const std::string& session) {
    std::string pid = tmux("display-message -p -t '=" + session + ":' '#{pane_pid}'", false).out;
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    std::string stat = slurp("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    if (pid.empty() || close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string field[6];
    for (auto& f : field) fields >> f;
    return field[5] == pid;
  }
  void dispatchAndWaitForReview(const std::string& id, const std::string& session) {
    auto r = orvane({"dispatch", id, "fake"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] {
      return screenOf(session).find("fake agent: task " + id + " committed and ready for review") !=
             std::string::npos;
    })) << screenOf(session);
  }
  // Nothing typed reached the chat.
  void expectChatUntouched() {
    const std::string chat = chatScreen();
    EXPECT_EQ(chat.find("touch"), std::string::npos) << chat;
    EXPECT_EQ(chat.find("run-agent.sh"), std::string::npos) << chat;
    EXPECT_EQ(chat.find("not a command I know"), std::string::npos) << chat;
  }
};

TEST_F(PaneAttack, FollowUpsReachOnlyARunningAgentAndOnlyAsText) {
  startChat();
  const std::string session = "orvane-a1b2c3-shop-Add-greeting-file";
  const std::string worktree = root.path() + "/worktree-shop/a1b2c3-add-greeting-file";
  dispatchAndWaitForReview("a1b2c3", session);

  // Control bytes would act on the agent's terminal: ^C ends it, ESC starts
  // key sequences, among them the end of a bracketed paste.
  struct Case {
    std::string message, refused;
  };
  const Case cases[] = {
      {"stop\x03touch x", R"("\x03" at byte 4)"},
      {"\x1b[201~touch x", R"("\x1b" at byte 0)"},
      {"fine\nthen\x1b:q!", R"("\x1b" at byte 9)"},
      {"a \xc2\x9b"
       "201~",
       R"("\u009b" at byte 2)"},
  };
  for (const auto& c : cases) {
    auto r = orvane({"follow-up", "a1b2c3", c.message});
    EXPECT_EQ(r.status, 1) << quote(c.message);
    EXPECT_EQ(r.err, "follow-up: the message holds control character " + c.refused +
                         ", which a terminal would act on rather than show; nothing was sent\n");
  }
  EXPECT_FALSE(std::ifstream(taskFile("a1b2c3", "followup-1.md")).good());
  EXPECT_NE(slurp(home.path() + "/.orvane/debug.log")
                .find("component=message event=refused task=a1b2c3 reason=\"control character "
                      "\\\"\\\\x03\\\" at byte 4\""),
            std::string::npos)
      << slurp(home.path() + "/.orvane/debug.log");

  // A plain follow-up still reaches the running agent.
  auto ok = orvane({"follow-up", "a1b2c3", "please also check the README"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  ASSERT_TRUE(eventually([&] {
    return screenOf(session).find(
               "fake agent: follow-up received: Follow-up on task a1b2c3: please also check the "
               "README") != std::string::npos;
  })) << screenOf(session);
  EXPECT_EQ(screenOf(session).find("follow-up received: \x1b"), std::string::npos);
  EXPECT_EQ(screenOf(session).find("touch x"), std::string::npos);

  // The agent ends (end of input): its pane is a login shell now, and a
  // follow-up would run there as a command line.
  tmux("send-keys -t '=" + session + ":' C-d");
  ASSERT_TRUE(eventually([&] { return !slurp(taskFile("a1b2c3", "agent.exit")).empty(); }));
  for (const char* message : {"hi $(touch x)", "long\nhi $(touch x)"}) {
    auto gone = orvane({"follow-up", "a1b2c3", message});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, fmt::format(kGone, "a1b2c3"));
  }
  EXPECT_FALSE(std::ifstream(worktree + "/x").good());
  EXPECT_FALSE(std::ifstream(repo + "/x").good());
  EXPECT_FALSE(std::ifstream(taskFile("a1b2c3", "followup-1.md")).good());
  EXPECT_EQ(screenOf(session).find("touch x"), std::string::npos) << screenOf(session);
  expectChatUntouched();
}

TEST_F(PaneAttack, AnAgentEndedByInterruptTakesNoFollowUp) {
  const std::string session = "orvane-d4e5f6-shop-Second-task";
  dispatchAndWaitForReview("d4e5f6", session);
  const std::string pid = slurp(taskFile("d4e5f6", "agent.pid"));
  ASSERT_GT(std::atoi(pid.c_str()), 1) << "the launcher records its pid";

  // ^C ends the agent and its launcher alike: no exit status is written.
  tmux("send-keys -t '=" + session + ":' C-c");
  ASSERT_TRUE(eventually([&] { return ::kill(std::atoi(pid.c_str()), 0) != 0; }));
  ASSERT_TRUE(eventually([&] { return shellAtPrompt(session); }));
  EXPECT_FALSE(std::ifstream(taskFile("d4e5f6", "agent.exit")).good());
  auto gone = orvane({"follow-up", "d4e5f6", "hi $(touch x)"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, fmt::format(kGone, "d4e5f6"));

  // A record of an older version has no pid: the pane itself is asked.
  ASSERT_EQ(::unlink(taskFile("d4e5f6", "agent.pid").c_str()), 0);
  gone = orvane({"follow-up", "d4e5f6", "hi $(touch x)"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, fmt::format(kGone, "d4e5f6"));
  EXPECT_FALSE(std::ifstream(root.path() + "/worktree-shop/d4e5f6-second-task/x").good());
  EXPECT_EQ(screenOf(session).find("touch x"), std::string::npos) << screenOf(session);
}

TEST_F(PaneAttack, ControlBytesOfATitleNeverReachTmux) {
  // A backlog cloned from elsewhere: ESC, BEL, SOH, DEL and a C1 CSI in a title.
  root.write("shop/TODO.md", backlog() +
                                 "- [ ] Fix \x1b[31mred\x07 and \x01"
                                 "ctl\x7f\xc2\x9b"
                                 "2J <!-- id:e5f6a7 -->\n");
  sh("git commit -qam 'hostile title'", repo);
  startChat();

  // As the skills run them: from the chat's pane, inside tmux, where an
  // empty or partial target is the chat's own pane and session.
  typeInChat("/orvane-dispatch e5f6a7 fake");
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("fake chat: done: /orvane-dispatch e5f6a7") != std::string::npos;
  })) << chatScreen();
  EXPECT_NE(chatScreen().find("Dispatched task e5f6a7 to agent fake."), std::string::npos)
      << chatScreen();
  const std::string session = "orvane-e5f6a7-shop-Fix-31mred-and-ctl-2J";
  EXPECT_EQ(sessions(), "chat\n" + session + "\n");
  const std::string handle = recordedHandle("e5f6a7");
  EXPECT_EQ(handle.rfind(session + ":%", 0), 0u) << handle;
  EXPECT_EQ(handle.find_first_not_of("0123456789", session.size() + 2), std::string::npos)
      << handle;
  // The launcher went to the agent's pane, not to the chat.
  EXPECT_TRUE(eventually([&] {
    return screenOf(session).find("fake agent: working on task e5f6a7") != std::string::npos;
  })) << screenOf(session);
  expectChatUntouched();

  typeInChat("/orvane-discard e5f6a7");
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("fake chat: done: /orvane-discard e5f6a7") != std::string::npos;
  })) << "the chat is gone: "
      << sessions();
  EXPECT_NE(chatScreen().find("discarded and reset to todo"), std::string::npos) << chatScreen();
  EXPECT_EQ(sessions(), "chat\n");
}

// Records of older versions keep working; a broken one targets nothing.
TEST_F(PaneAttack, OldHandlesKeepWorkingAndBrokenOnesTargetNothing) {
  startChat();
  const std::string session = "orvane-a1b2c3-shop-Add-greeting-file";
  dispatchAndWaitForReview("a1b2c3", session);
  const std::string meta = slurp(taskFile("a1b2c3", "meta.json"));
  const std::string handle = recordedHandle("a1b2c3");
  auto withHandle = [&](const std::string& old) {
    std::string m = meta;
    m.replace(m.find(handle), handle.size(), old);
    home.write(".orvane/tasks/a1b2c3/meta.json", m);
  };
  for (const std::string& old : {session + ":0.0", session}) {
    withHandle(old);
    auto f = orvane({"follow-up", "a1b2c3", "old form " + std::to_string(old.size())});
    ASSERT_EQ(f.status, 0) << old << ": " << f.err;
    EXPECT_TRUE(eventually([&] {
      return screenOf(session).find("follow-up received: Follow-up on task a1b2c3: old form " +
                                    std::to_string(old.size())) != std::string::npos;
    })) << screenOf(session);
  }

  // What an older version recorded for a title tmux could not name. Pane
  // id %0 is the chat's: a stale id must not reach it either.
  for (const std::string& broken : {std::string(":."), std::string(), session + ":%0"}) {
    withHandle(broken);
    auto f = orvane({"follow-up", "a1b2c3", "hi $(touch x)"});
    EXPECT_EQ(f.status, 1) << quote(broken);
  }
  const std::string log = slurp(home.path() + "/.orvane/debug.log");
  EXPECT_NE(log.find("component=message event=send_failed task=a1b2c3 handle=\":.\" "
                     "error=\"send followup to :.: target pane :. unreachable: tmux: malformed "
                     "pane handle"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(":%0 unreachable: tmux: pane %0 is no longer in session \\\"" + session),
            std::string::npos)
      << log;

  // Discarded from the chat, where `kill-session -t ""` would be its own.
  withHandle(":.");
  typeInChat("/orvane-discard a1b2c3");
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("fake chat: done: /orvane-discard a1b2c3") != std::string::npos;
  })) << "the chat is gone: "
      << sessions();
  EXPECT_NE(
      tmux("capture-pane -p -J -t =chat:")
          .out.find(
              "Warning: \"Add greeting file\" discarded. Discarded but warnings: close agent :. "
              "after retries: tmux: malformed pane handle \":.\" (want <session>:%<pane id>, "
              "<session>:<window>.<pane> or <session>). Close it manually.\n"),
      std::string::npos)
      << chatScreen();
  EXPECT_EQ(sessions(), "chat\n" + session + "\n");
  EXPECT_NE(slurp(home.path() + "/.orvane/debug.log")
                .find("discard: closeAgent(:.) non-fatal: tmux: malformed pane handle \":.\""),
            std::string::npos);
  expectChatUntouched();
}

// The chat's window is split and the developer's focus is on the other
// pane when the chat asks which pane it is.
TEST_F(PaneAttack, TheProbeNamesItsOwnPane) {
  const std::string out = root.path() + "/host.txt";
  const std::string script = root.write(
      "probe.sh", fmt::format("#!/bin/sh\ntmux wait-for go\n'{}' resolve-orchestrator-host > "
                              "'{}.tmp' 2>&1; mv '{}.tmp' '{}'\nexec sleep 600\n",
                              orvaneBin, out, out, out));
  sh("chmod +x '" + script + "'");
  tmux("new-session -d -s chat -x 200 -y 50 '" + script + "'");
  tmux("split-window -h -t '=chat:'");
  auto paneOf = [&](const std::string& target) {
    std::string id = tmux("display-message -p -t '" + target + "' '#{pane_id}'").out;
    return id.substr(0, id.find('\n'));
  };
  const std::string first = paneOf("=chat:0.0");
  ASSERT_NE(paneOf("=chat:"), first) << "the focus is on the other pane";
  tmux("wait-for -S go");
  ASSERT_TRUE(eventually([&] { return std::ifstream(out).good(); }));
  EXPECT_EQ(slurp(out), "tmux:chat:" + first + "\n");

  // Inside tmux but without the pane's own variable: no guess.
  const std::string socket = tmux("display-message -p '#{socket_path}'").out;
  auto blind = orvane({"resolve-orchestrator-host"},
                      {"TMUX=" + socket.substr(0, socket.find('\n')) + ",1,0", "TMUX_PANE="});
  EXPECT_EQ(blind.status, 0);
  EXPECT_EQ(blind.out, "\n");
}

}  // namespace
}  // namespace orvane::testing
