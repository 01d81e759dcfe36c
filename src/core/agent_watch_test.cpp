/*
 * Tests the agent-start watch by running it over a fake pane, whose captured screens are scripted,
 * and a fake clock that only the watch's own sleep calls move. Because of that clock, the reported
 * times come out exact. One table of cases checks the outcome kind, the time taken and any known
 * dialog found on screen. Other tests check that an exit status is read from the status file along
 * with its on-screen cause, and that the waiting window opens when the pid file appears. The last
 * test checks that lastLines drops blank lines.
 */
#include "core/agent_watch.h"

#include <gtest/gtest.h>

#include "core/test_doubles.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

// kTyped is what the shell shows once the launcher has been typed at a "$ " prompt: the screen
// every case starts from before the agent draws anything.
constexpr const char* kLauncher = "/h/.orvane/tasks/a1b2c3/run-agent.sh";
const std::string kTyped = std::string("$ ") + kLauncher + "\n";

// Runs the watch on a fake clock that the watch's own sleeps move on, over a
// pane whose screens follow `screens`, one per look (the last one stays).
AgentStart watch(std::vector<Result<std::string>> screens, const std::string& exitStatus = "",
                 bool exitFileFromStart = false) {
  // The temporary directory holds the exit-status file and is removed when this helper returns.
  testing::TempDir dir;
  fakes::FakePane pane;
  pane.screens.assign(screens.begin(), screens.end());
  // The clock starts at the steady_clock epoch and moves only when the watch sleeps, so `took` is
  // the sum of its sleeps.
  auto t = std::chrono::steady_clock::time_point{};
  // The status file exists only when asked for here; otherwise `exitStatus` goes unused and no
  // exit can be read.
  if (exitFileFromStart) dir.write("agent.exit", exitStatus);
  // Unlike the window test below, no pid file is given here.
  return watchAgentStart({.runner = &pane,
                          .handle = "orvane-a1b2c3:0.0",
                          .launcher = kLauncher,
                          .exitFile = dir.file("agent.exit"),
                          .sleep = [&](std::chrono::milliseconds d) { t += d; },
                          .now = [&] { return t; }});
}

// A spinner: the agent's screen changes at every look.
std::vector<Result<std::string>> flicker() {
  std::vector<Result<std::string>> screens;
  // Even indices give "|" and odd ones "-", so while the list lasts, each look differs from the
  // one before it.
  for (int i = 0; i < 40; ++i) screens.emplace_back(kTyped + (i % 2 ? "-\n" : "|\n"));
  return screens;
}

TEST(AgentWatch, TellsHowTheAgentStarted) {
  const std::string ui = kTyped + "Agent v1\n> type here\n";
  struct Case {
    const char* name;
    std::vector<Result<std::string>> screens;
    AgentStart::Kind kind;
    std::chrono::milliseconds took;
    const char* screenText;  // the known dialog or cause found, if any
  };
  // The expected times fit looks 100 ms apart from 0 ms. In the first case the agent's screen
  // first shows at 200 ms, and Started comes at 500 ms. In the wrapped case it shows at 100 ms and
  // Started comes at 400 ms. The dialog on the second look gives Blocked at 100 ms, and a gone
  // pane gives Exited at 0 ms.
  const Case cases[] = {
      {"first screen stands still: done at once",
       {kTyped, kTyped, ui, ui, ui, ui, ui},
       AgentStart::Kind::Started,
       500ms,
       nullptr},
      {"the launcher's line wrapped at the pane's width",
       {"$ /h/.orvane/tas\nks/a1b2c3/run-agent.sh\n",
        "$ /h/.orvane/tas\nks/a1b2c3/run-agent.sh\nUI\n"},
       AgentStart::Kind::Started,
       400ms,
       nullptr},
      {"a screen that takes the whole pane counts too",
       {kTyped, "AGENT\n"},
       AgentStart::Kind::Started,
       400ms,
       nullptr},
      {"a dialog waits for an answer",
       {kTyped,
        kTyped + "  Is this a project you trust?\n ❯ No, exit\n   Yes, I trust this folder\n"},
       AgentStart::Kind::Blocked,
       100ms,
       "Yes, I trust this folder"},
      {"nothing drawn: the whole window, then unknown",
       {kTyped},
       AgentStart::Kind::Unknown,
       3000ms,
       nullptr},
      {"a screen that never stands still is not a start", flicker(), AgentStart::Kind::Unknown,
       3000ms, nullptr},
      {"its pane is gone",
       {fail(runners::ErrAgentNotFound)},
       AgentStart::Kind::Exited,
       0ms,
       nullptr},
      {"a runner that cannot read panes: briefly, for the exit only",
       {fail(runners::ErrPaneCaptureUnsupported)},
       AgentStart::Kind::Unknown,
       1000ms,
       nullptr},
  };
  for (const auto& c : cases) {
    auto w = watch(c.screens);
    EXPECT_EQ(w.kind, c.kind) << c.name;
    EXPECT_EQ(w.took, c.took) << c.name;
    // A null screenText means no known dialog or cause may be reported at all.
    if (c.screenText) {
      ASSERT_NE(w.screen, nullptr) << c.name;
      EXPECT_EQ(w.screen->text, c.screenText) << c.name;
    } else {
      EXPECT_EQ(w.screen, nullptr) << c.name;
    }
  }
}

TEST(AgentWatch, AnExitIsReadFromTheLauncherWithItsCause) {
  // The pane shows an error and the prompt back, and the status file holds "1\n" from the first
  // look.
  auto w = watch({kTyped + "Error: --dangerously-skip-permissions cannot be used with root/sudo "
                           "privileges for security reasons\n$ \n"},
                 "1\n", true);
  EXPECT_EQ(w.kind, AgentStart::Kind::Exited);
  EXPECT_EQ(w.exitStatus, 1);
  ASSERT_NE(w.screen, nullptr);
  // `what` names the recognised cause, checked here only by the word "root".
  EXPECT_NE(w.screen->what.find("root"), std::string_view::npos);
  // Blank lines are skipped and trailing spaces trimmed, so the final "$ \n" comes back as "$".
  EXPECT_EQ(w.lastLines,
            "Error: --dangerously-skip-permissions cannot be used with root/sudo privileges "
            "for security reasons\n$");

  // A half-written or foreign status file is not an exit.
  EXPECT_EQ(watch({kTyped}, "", true).kind, AgentStart::Kind::Unknown);
  EXPECT_EQ(watch({kTyped}, "one\n", true).kind, AgentStart::Kind::Unknown);
}

// A shell that reads slow start-up files runs the typed launcher late: the
// window counts from the launcher's start, so a quick exit is still seen.
TEST(AgentWatch, TheWindowOpensWhenTheLauncherStarts) {
  // launchAt is when the pid file appears and exitAt is when the status file appears; nullopt
  // means never.
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> launchAt, exitAt;
    AgentStart::Kind kind;
    std::chrono::milliseconds took;
  };
  // Silent after a 4 s launch ends at 7000 ms, which is 4000 plus the 3000 ms window. A launcher
  // that never starts stops at 10000 ms.
  const Case cases[] = {
      {"launched after 4 s, exits at once", 4000ms, 4200ms, AgentStart::Kind::Exited, 4200ms},
      {"launched after 4 s, silent", 4000ms, std::nullopt, AgentStart::Kind::Unknown, 7000ms},
      {"never launched", std::nullopt, std::nullopt, AgentStart::Kind::Unknown, 10000ms},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    fakes::FakePane pane;
    pane.screens = {kTyped};
    auto t = std::chrono::steady_clock::time_point{};
    auto w = watchAgentStart({.runner = &pane,
                              .handle = "orvane-a1b2c3:0.0",
                              .launcher = kLauncher,
                              .exitFile = dir.file("agent.exit"),
                              .pidFile = dir.file("agent.pid"),
                              .sleep =
                                  [&](std::chrono::milliseconds d) {
                                    t += d;
                                    // `at` is the fake time elapsed since the start, as a
                                    // duration.
                                    const auto at = t - std::chrono::steady_clock::time_point{};
                                    // Once the launch time is reached, the pid file is rewritten
                                    // with "42\n" on every later sleep.
                                    if (c.launchAt && at >= *c.launchAt)
                                      dir.write("agent.pid", "42\n");
                                    if (c.exitAt && at >= *c.exitAt) dir.write("agent.exit", "1\n");
                                  },
                              .now = [&] { return t; }});
    EXPECT_EQ(w.kind, c.kind) << c.name;
    EXPECT_EQ(w.took, c.took) << c.name;
  }
}

TEST(AgentWatch, LastLinesSkipBlankOnes) {
  // With n = 2: "", "  " and the trailing empty lines are dropped, "b  " loses its spaces, and the
  // last two remaining lines are joined without a final newline.
  EXPECT_EQ(lastLines("a\n\n  \nb  \nc\n\n\n", 2), "b\nc");
  EXPECT_EQ(lastLines("", 5), "");
}

}  // namespace
}  // namespace orvane::core
