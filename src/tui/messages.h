// What flows through the board's update loop: the messages the update
// function takes (keys and window sizes from the terminal, frames from the
// stream, timer ticks, results of board actions) and the commands it returns
// (quit, a task run off the loop whose result is the next message, or a
// one-shot timer). Values; a command's function runs on another thread and
// must only touch what it captured.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "base/error.h"
#include "net/wire_events.h"
#include "net/wire_snapshot.h"
#include "tui/keys.h"

namespace orvane::tui {

// The board draws the daemon's snapshot as it arrives.
using net::ActionError;
using net::Agent;
using net::List;
using net::Snapshot;
using net::Task;

struct KeyMsg {
  Key key;
};

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

struct SnapshotMsg {
  std::shared_ptr<const Snapshot> snapshot;
};

struct ActionErrorMsg {
  ActionError err;
};

struct StreamErrorMsg {
  Error err;
};

struct ReconnectTickMsg {
  std::chrono::system_clock::time_point at;
};

struct ActionResultMsg {
  std::string kind;  // "dispatch", "approve" or "discard"
  std::string taskID;
  std::optional<Error> err;
};

using Msg = std::variant<KeyMsg, WindowSizeMsg, SnapshotMsg, ActionErrorMsg, StreamErrorMsg,
                         ReconnectTickMsg, ActionResultMsg>;

struct Cmd {
  enum class Kind { None, Quit, Task, Timer };
  using Fn = std::function<std::optional<Msg>(std::stop_token)>;

  Kind kind = Kind::None;
  // What the command is, for the loop's bookkeeping and for tests:
  // "waitFrame", "reconnect", "dispatch", "approve", "discard".
  std::string name;
  // Task: run on its own thread, stopped when the program ends. Timer: run on
  // the loop once `delay` has passed.
  Fn fn;
  std::chrono::milliseconds delay{0};

  static Cmd quit() { return {.kind = Kind::Quit, .name = "quit"}; }
  static Cmd task(std::string name, Fn fn) {
    return {.kind = Kind::Task, .name = std::move(name), .fn = std::move(fn)};
  }
  static Cmd timer(std::string name, std::chrono::milliseconds delay, Fn fn) {
    return {.kind = Kind::Timer, .name = std::move(name), .fn = std::move(fn), .delay = delay};
  }
  explicit operator bool() const { return kind != Kind::None; }
};

}  // namespace orvane::tui
