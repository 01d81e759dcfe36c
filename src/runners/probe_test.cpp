/*
 * Tests probe() with fake programs and a fake environment. Each case gives replies by program name
 * and a set of variables, and compares the result, written as "kind:handle", with the expected
 * one. It also checks that cmux is asked before anything else in every case. A second test checks
 * the exact arguments tmux gets for the caller's own pane.
 */
#include "runners/probe.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::runners {
namespace {

// One scenario: replies are looked up by program name alone, and a program without one gets
// `missing`.
struct Case {
  std::string name;
  std::map<std::string, ExecResult> replies;  // by program
  std::map<std::string, std::string> env;
  std::string want;  // kind:handle, or "" for nothing
};

TEST(Probe, AsksCmuxThenZellijThenTmux) {
  // What an uninstalled program gives: exit -1 with a run error. It is also the fallback reply of
  // the fake exec.
  const ExecResult missing{.exitCode = -1, .runError = Error("executable file not found")};
  const ExecResult cmuxOK{
      .out = R"({"caller":{"surface_ref":"surface:3","workspace_ref":"workspace:2"},"x":1})"};
  const ExecResult tmuxOK{.out = "main:%4\n"};
  const std::pair<std::string, std::string> inTmux{"TMUX", "/tmp/t,1,0"}, pane{"TMUX_PANE", "%4"};
  // In "tmux another pane", tmux answers %5 while TMUX_PANE is %4, so the reply is not taken as
  // the caller's pane. "main:1.0" is refused too, since only the "%<id>" form counts.
  Case cases[] = {
      {"cmux answers first",
       {{"cmux", cmuxOK}, {"tmux", tmuxOK}},
       {inTmux, pane},
       "cmux:surface:3@workspace:2"},
      {"cmux with an empty surface",
       {{"cmux", {.out = R"({"caller":{"surface_ref":"","workspace_ref":"w"}})"}},
        {"tmux", tmuxOK}},
       {inTmux, pane},
       "tmux:main:%4"},
      {"cmux failing",
       {{"cmux", {.out = cmuxOK.out, .exitCode = 1}}, {"tmux", tmuxOK}},
       {inTmux, pane},
       "tmux:main:%4"},
      {"cmux not json", {{"cmux", {.out = "nope"}}}, {}, ""},
      {"zellij before tmux",
       {{"cmux", missing}, {"tmux", tmuxOK}},
       {{"ZELLIJ", "0"}, {"ZELLIJ_SESSION_NAME", "dev"}, {"ZELLIJ_PANE_ID", "2"}, inTmux, pane},
       "zellij:dev:2"},
      {"zellij without a session name",
       {{"cmux", missing}},
       {{"ZELLIJ", "0"}, {"ZELLIJ_PANE_ID", "7"}},
       "zellij:7"},
      {"zellij without a pane",
       {{"cmux", missing}, {"tmux", tmuxOK}},
       {{"ZELLIJ", "0"}, inTmux, pane},
       "tmux:main:%4"},
      {"tmux only inside tmux", {{"cmux", missing}, {"tmux", tmuxOK}}, {pane}, ""},
      // Without its own pane's id, tmux would answer for the focused pane.
      {"tmux without TMUX_PANE", {{"cmux", missing}, {"tmux", tmuxOK}}, {inTmux}, ""},
      {"tmux failing", {{"cmux", missing}, {"tmux", {.exitCode = 1}}}, {inTmux, pane}, ""},
      {"tmux blank", {{"cmux", missing}, {"tmux", {.out = "  \n"}}}, {inTmux, pane}, ""},
      // A pane that is gone: empty fields, exit 0.
      {"tmux pane gone", {{"cmux", missing}, {"tmux", {.out = ":\n"}}}, {inTmux, pane}, ""},
      {"tmux another pane",
       {{"cmux", missing}, {"tmux", {.out = "main:%5\n"}}},
       {inTmux, pane},
       ""},
      {"tmux old form", {{"cmux", missing}, {"tmux", {.out = "main:1.0\n"}}}, {inTmux, pane}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    // Records the program and its first argument only, so `ran` shows which commands were asked,
    // in order.
    auto exec = [&](const std::string& name, const std::vector<std::string>& args) {
      ran.push_back(name + (args.empty() ? "" : " " + args[0]));
      auto it = c.replies.find(name);
      return it == c.replies.end() ? missing : it->second;
    };
    auto env = [&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = probe(exec, env);
    // Kind and handle are joined into one string, and an empty kind compares as "" whatever the
    // handle holds.
    EXPECT_EQ(got.kind.empty() ? "" : got.kind + ":" + got.handle, c.want);
    // front() needs at least one recorded call; every case, even one with no environment at all,
    // expects cmux's identify first.
    EXPECT_EQ(ran.front(), "cmux identify");  // always asked, whatever the environment
  }
  // With neither function given, probe returns an empty kind instead of failing.
  EXPECT_TRUE(probe(nullptr, nullptr).kind.empty());
}

TEST(Probe, RealTmuxCommandVector) {
  std::vector<std::string> args;
  probe(
      [&](const std::string& name, const std::vector<std::string>& a) {
        if (name == "tmux") args = a;
        // Every program fails, so probe falls through to tmux; only tmux's arguments are checked
        // here.
        return ExecResult{.exitCode = 1};
      },
      [](const std::string& k) {
        return k == "TMUX" ? std::string("x") : k == "TMUX_PANE" ? std::string("%7") : "";
      });
  EXPECT_EQ(args, (std::vector<std::string>{"display-message", "-t", "%7", "-p",
                                            "#{session_name}:#{pane_id}"}));
}

}  // namespace
}  // namespace orvane::runners
