// The update loop of a full-screen program: messages from the keyboard,
// window-size changes, finished tasks and timers go one at a time through the
// update function on the calling thread; the view is drawn after each batch,
// only where it changed. Tasks run on threads of their own and are stopped
// and joined when the program ends, so nothing outlives run().
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "tui/messages.h"
#include "tui/terminal.h"

namespace orvane::tui {

struct App {
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> update;
  std::function<std::string()> view;
};

// Runs `app` on `terminal` until it returns a quit command or a termination
// signal arrives. `typed` holds keys read before the loop started.
// Errors: a failing terminal, or an exception escaping the app.
Result<> runProgram(const App& app, Terminal& terminal, std::string typed = {});

}  // namespace orvane::tui
