/*
 * Tests each piece of the bug command, then runBug itself through the RunBug fixture. The
 * fixture's fake lookPath, exec and home let each test decide whether gh exists, what it replies
 * and which debug log is read, while recording every program run and its arguments. A case table
 * covers each way runBug can fail. It checks that nothing is printed then, and that gh is run only
 * when it was found.
 */
#include "setup/bug.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "setup/test_streams.h"
#include "support/test_support.h"

namespace orvane::setup {
namespace {

using testing::MemOut;
using testing::TempDir;

TEST(Bug, DescriptionIsTheJoinedTrimmedArguments) {
  // The arguments are joined with single spaces, which keeps the space inside " is"; only the two
  // ends are trimmed.
  EXPECT_EQ(*bugDescription({"lint", " is", "slow  "}), "lint  is slow");
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"  ", "\t"}}) {
    auto r = bugDescription(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "usage: orvane bug \"<description>\"");
  }
}

TEST(Bug, Title) {
  const std::string a100(100, 'a');
  const std::string b72(72, 'b');
  struct Case {
    std::string description, title;
  };
  // The 100-byte case is cut to 71 bytes plus the ellipsis, and the 72-byte case is kept whole. In
  // the "  more words" case, byte 70 is a space that trimRight drops before the ellipsis is added.
  const Case cases[] = {
      {"Crash on start\nmore details", "Crash on start"},
      {"  padded  \n", "padded"},
      {"\nfirst line empty", "Bug report from orvane"},
      {a100, std::string(71, 'a') + "…"},
      {b72, b72},
      {std::string(70, 'c') + "  more words", std::string(70, 'c') + "…"},
      // 70 ASCII bytes, then a two-byte character across the cut: not split.
      {std::string(70, 'd') + "é" + "tail", std::string(70, 'd') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveBugTitle(c.description), c.title) << c.description;
}

TEST(Bug, Body) {
  // The description goes in unchanged, its newline included, and the log tail sits inside a fenced
  // block.
  EXPECT_EQ(buildBugBody("It broke.\nTwice.", "line 1\nline 2"),
            "## Description\nIt broke.\nTwice.\n\n## Environment\n"
            "- **orvane version**: `0.9.12`\n"
            "- **OS**: `linux/amd64`\n"
            "\n## Debug log (last 40 lines of ~/.orvane/debug.log)\n"
            "```\nline 1\nline 2\n```\n"
            "\n---\n_Filed via `orvane bug`._\n");
}

TEST(Bug, LogTail) {
  TempDir home;
  auto at = [&]() -> Result<std::string> { return home.path(); };
  EXPECT_EQ(readBugLogTail(at, 40), "(no debug log found at ~/.orvane/debug.log)");
  EXPECT_EQ(readBugLogTail([]() -> Result<std::string> { return fail("no home"); }, 40),
            "(home dir unavailable)");
  // A log of only newlines trims to nothing.
  home.write(".orvane/debug.log", "\n\n");
  EXPECT_EQ(readBugLogTail(at, 40), "(empty)");
  std::string log;
  for (int i = 1; i <= 45; ++i) log += "line " + std::to_string(i) + "\n";
  home.write(".orvane/debug.log", log + "\n");
  std::string tail = readBugLogTail(at, 40);
  EXPECT_TRUE(tail.starts_with("line 6\nline 7\n")) << tail;
  EXPECT_TRUE(tail.ends_with("\nline 45")) << tail;
  std::filesystem::remove(home.file(".orvane/debug.log"));
  // Writing a file inside debug.log makes that path a directory, so reading it fails with an error
  // other than not-existing, and the read-failure note is returned.
  home.write(".orvane/debug.log/x", "");
  EXPECT_EQ(readBugLogTail(at, 40), "(failed to read debug log: is a directory)");
}

TEST(Bug, IssueUrlIsTheFirstLineWithTheLinkPrefix) {
  EXPECT_EQ(extractIssueURL("Creating issue in o/r\n\n  https://github.com/o/r/issues/7  \nbye\n",
                            "https://github.com/"),
            "https://github.com/o/r/issues/7");
  EXPECT_EQ(extractIssueURL("  something else \n", "https://github.com/"), "something else");
  EXPECT_EQ(extractIssueURL(" \n", "https://github.com/"), "");
}

class RunBug : public ::testing::Test {
 protected:
  // Each call gets a fresh MemOut, and what runBug wrote is copied into output before the result
  // is returned.
  Result<> run(const std::string& description) {
    MemOut out;
    auto r = runBug(
        description,
        {.out = out.file(),
         .lookPath =
             [this](const std::string& n) { return ghInstalled ? std::optional(n) : std::nullopt; },
         .exec =
             [this](const std::string& name, const std::vector<std::string>& args) {
               calls.push_back(name);
               lastArgs = args;
               // The fake returns whatever reply the test set, error results included.
               return reply;
             },
         .home = [this]() -> Result<std::string> { return home.path(); }});
    output = out.text();
    return r;
  }

  TempDir home;
  bool ghInstalled = true;
  Result<proc::Output> reply = proc::Output{};
  std::vector<std::string> calls, lastArgs;
  std::string output;
};

TEST_F(RunBug, FilesTheIssueAndPrintsItsAddress) {
  home.write(".orvane/debug.log", "a\nb\n");
  reply = proc::Output{.out =
                           "Creating issue in orvane-dev/orvane\n\n"
                           "https://github.com/orvane-dev/orvane/issues/42\n"};
  ASSERT_TRUE(run("Board is blank\nAfter start."));
  EXPECT_EQ(output, "https://github.com/orvane-dev/orvane/issues/42\n");
  // Exactly one program is run, with the description's first line as the title. The expected body
  // is rebuilt with the tail "a\nb", which is the log without its final newline.
  ASSERT_EQ(calls, std::vector<std::string>{"gh"});
  EXPECT_EQ(lastArgs,
            (std::vector<std::string>{"issue", "create", "--repo", "orvane-dev/orvane", "--title",
                                      "Board is blank", "--body",
                                      buildBugBody("Board is blank\nAfter start.", "a\nb")}));
}

TEST_F(RunBug, Failures) {
  struct Case {
    const char* name;
    bool gh;
    Result<proc::Output> reply;
    std::string error;
  };
  // A run ended by the time limit has exit code -1 and no output, so its message ends with an
  // empty detail.
  const Case cases[] = {
      {"missing gh", false, proc::Output{},
       "gh: github CLI not found on PATH; install it from https://cli.github.com and run `gh "
       "auth login`"},
      {"cannot run", true, fail("fork/exec /usr/bin/gh: permission denied"),
       "gh issue create: fork/exec /usr/bin/gh: permission denied"},
      {"exit with stderr", true,
       proc::Output{.out = "x", .err = " auth required \n", .exitCode = 4},
       "gh issue create failed (exit 4): auth required"},
      {"exit with stdout only", true, proc::Output{.out = "nope\n", .exitCode = 1},
       "gh issue create failed (exit 1): nope"},
      {"killed by the time limit", true, proc::Output{.exitCode = -1, .timedOut = true},
       "gh issue create failed (exit -1): "},
      {"no address", true, proc::Output{.out = "  \n"}, "gh issue create returned no URL: "},
  };
  for (const auto& c : cases) {
    ghInstalled = c.gh;
    reply = c.reply;
    // calls is cleared so each case counts only its own runs; a missing gh must mean no run at
    // all.
    calls.clear();
    auto r = run("x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(output, "") << c.name;
    EXPECT_EQ(calls.size(), c.gh ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace orvane::setup
