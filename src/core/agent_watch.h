// The first seconds of a dispatched agent, watched on its pane. Coding agents
// stop on one-time dialogs (trust this folder, accept a permissions mode,
// approve a command) and some refuse to start at all; a dispatch that only
// typed the launcher would report either as a running agent. Watching ends
// as soon as the agent's first screen stands still, so a healthy start costs
// no more than the agent's own start-up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runners/runner.h"

namespace orvane::core {

// A screen a coding agent shows when it cannot go on by itself, known by a
// text that stays the same across its versions.
struct KnownScreen {
  std::string_view text;  // on the screen
  std::string_view what;  // what the agent is waiting for, or why it ended
  std::string_view todo;  // what the developer does about it
};

// Dialogs that hold an agent until someone answers them.
std::span<const KnownScreen> blockingDialogs();
// Reasons an agent quits right after it starts.
std::span<const KnownScreen> exitCauses();
// The first entry of `table` whose text is on `screen`.
const KnownScreen* findScreen(std::span<const KnownScreen> table, std::string_view screen);

struct AgentStart {
  enum class Kind {
    Started,  // its first screen came up and stood still
    Blocked,  // a known dialog is waiting for an answer
    Exited,   // the agent's command has ended
    Unknown,  // nothing to tell within the time given
  };
  Kind kind = Kind::Unknown;
  const KnownScreen* screen = nullptr;  // the dialog, or the known cause of an exit
  std::optional<int> exitStatus;        // when the launcher recorded one
  std::string lastLines;                // the end of the pane's screen
  std::chrono::milliseconds took{0};
};

struct StartWatch {
  runners::Runner* runner = nullptr;
  std::string handle;
  std::string launcher;  // the typed launcher: the agent's output follows its line
  std::string exitFile;  // where the launcher writes the agent's exit status
  // Where the launcher writes its pid as it starts. `limit` counts from then:
  // a shell that reads slow start-up files runs the typed launcher seconds
  // late, and an agent that fails at once would pass for a silent one. Empty:
  // from the watch's start.
  std::string pidFile;
  std::chrono::milliseconds launchLimit{10000};  // for the shell to run the launcher
  std::chrono::milliseconds limit{3000};
  std::chrono::milliseconds settle{300};  // how long a first screen must stand still
  std::chrono::milliseconds interval{100};
  runners::SleepFunc sleep;                                    // real sleep when empty
  std::function<std::chrono::steady_clock::time_point()> now;  // steady clock when empty
};

AgentStart watchAgentStart(const StartWatch& watch);

// The last `n` non-blank lines of a screen, right-trimmed.
std::string lastLines(std::string_view screen, size_t n);

}  // namespace orvane::core
