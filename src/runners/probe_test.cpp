#include "runners/probe.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::runners {
namespace {

struct Case {
  std::string name;
  std::map<std::string, ExecResult> replies;  // by program
  std::map<std::string, std::string> env;
  std::string want;  // kind:handle, or "" for nothing
};

TEST(Probe, AsksCmuxThenZellijThenTmux) {
  const ExecResult missing{.exitCode = -1, .runError = Error("executable file not found")};
  const ExecResult cmuxOK{
      .out = R"({"caller":{"surface_ref":"surface:3","workspace_ref":"workspace:2"},"x":1})"};
  const ExecResult tmuxOK{.out = "main:1.0\n"};
  Case cases[] = {
      {"cmux answers first",
       {{"cmux", cmuxOK}, {"tmux", tmuxOK}},
       {{"TMUX", "/tmp/t"}},
       "cmux:surface:3@workspace:2"},
      {"cmux with an empty surface",
       {{"cmux", {.out = R"({"caller":{"surface_ref":"","workspace_ref":"w"}})"}},
        {"tmux", tmuxOK}},
       {{"TMUX", "x"}},
       "tmux:main:1.0"},
      {"cmux failing",
       {{"cmux", {.out = cmuxOK.out, .exitCode = 1}}, {"tmux", tmuxOK}},
       {{"TMUX", "x"}},
       "tmux:main:1.0"},
      {"cmux not json", {{"cmux", {.out = "nope"}}}, {}, ""},
      {"zellij before tmux",
       {{"cmux", missing}, {"tmux", tmuxOK}},
       {{"ZELLIJ", "0"}, {"ZELLIJ_SESSION_NAME", "dev"}, {"ZELLIJ_PANE_ID", "2"}, {"TMUX", "x"}},
       "zellij:dev:2"},
      {"zellij without a session name",
       {{"cmux", missing}},
       {{"ZELLIJ", "0"}, {"ZELLIJ_PANE_ID", "7"}},
       "zellij:7"},
      {"zellij without a pane",
       {{"cmux", missing}, {"tmux", tmuxOK}},
       {{"ZELLIJ", "0"}, {"TMUX", "x"}},
       "tmux:main:1.0"},
      {"tmux only inside tmux", {{"cmux", missing}, {"tmux", tmuxOK}}, {}, ""},
      {"tmux failing", {{"cmux", missing}, {"tmux", {.exitCode = 1}}}, {{"TMUX", "x"}}, ""},
      {"tmux blank", {{"cmux", missing}, {"tmux", {.out = "  \n"}}}, {{"TMUX", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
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
    EXPECT_EQ(got.kind.empty() ? "" : got.kind + ":" + got.handle, c.want);
    EXPECT_EQ(ran.front(), "cmux identify");  // always asked, whatever the environment
  }
  EXPECT_TRUE(probe(nullptr, nullptr).kind.empty());
}

TEST(Probe, RealTmuxCommandVector) {
  std::vector<std::string> args;
  probe(
      [&](const std::string& name, const std::vector<std::string>& a) {
        if (name == "tmux") args = a;
        return ExecResult{.exitCode = 1};
      },
      [](const std::string& k) { return k == "TMUX" ? std::string("x") : std::string(); });
  EXPECT_EQ(args, (std::vector<std::string>{"display-message", "-p",
                                            "#{session_name}:#{window_index}.#{pane_index}"}));
}

}  // namespace
}  // namespace orvane::runners
