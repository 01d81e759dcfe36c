// The router: the process that turns queued board clicks into slash
// commands typed into the orchestrator's chat pane. It long-polls the
// daemon's queue of one project, types each action through the project's
// engine and acknowledges what it typed; the daemon's lease time-outs turn
// every failure into a redelivery, so it never retries by itself. It types
// only commands it builds itself from checked ids, and it ends when its
// project directory, its project at the daemon or its chat pane is gone.
// Single-threaded; one router per project on a machine (pidfile.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/chat_relay.h"
#include "net/daemon_client.h"

namespace orvane::router {

using Clock = std::chrono::steady_clock;

// The long poll: the daemon holds GET actions?wait=25 until an action is
// pending or the wait ends.
inline constexpr std::chrono::seconds kLongPollWait{25};

struct LoopDeps {
  // net::loopbackTransport with the stop signal's descriptor: a held poll
  // ends at once, acknowledgements of what was typed still go out.
  net::Transport http;
  // Waits up to the given time; false when the router is asked to stop.
  std::function<bool(std::chrono::milliseconds)> wait;
  std::FILE* err = stderr;
  // Whether the router was asked to stop: nothing more is typed. Empty: never.
  std::function<bool()> stopped;
  // The project's directory; the router ends once it is gone. Empty: unchecked.
  std::string projectDir;
  // How long each poll asks the daemon to hold it. The router looks at its
  // project directory and chat pane between polls.
  std::chrono::seconds longPollWait = kLongPollWait;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The debug log, which also records every command typed; empty discards.
  Logger debugLog;
};

// The loop's memory: the last orchestrator the daemon named, whether a poll
// has been answered yet, and what tells the router that its project or chat
// is gone.
struct LoopState {
  core::OrchestratorHost host;
  bool polled = false;
  std::optional<Clock::time_point> unknownSince;  // the daemon answering 404 since
  std::optional<Clock::time_point> lastPaneCheck;
  int paneMissing = 0;  // checks in a row that found no pane
  std::string ended;    // why the router ends; empty while it runs
};

// The line a router writes to its log once its first poll is answered: what
// `start` waits for before it reports the router running.
inline constexpr std::string_view kReadyLine = "watch: ready: polling ";

// One poll cycle; returns how long to wait before the next. Sets
// state.ended when the router is to end.
std::chrono::milliseconds pollOnce(const std::string& base, core::WatchExecutor& executor,
                                   LoopState& state, const LoopDeps& deps);
// Cycles until deps.wait says stop.
void watchLoop(const std::string& base, core::WatchExecutor& executor, const LoopDeps& deps);

Result<core::OrchestratorHost> fetchOrchestrator(const std::string& base, const LoopDeps& deps);
// GET actions, held by the daemon up to `wait` (none: answered at once).
Result<std::vector<net::QueuedAction>> fetchActions(const std::string& base, const LoopDeps& deps,
                                                    std::chrono::seconds wait);
void runOne(const std::string& base, core::WatchExecutor& executor,
            const core::OrchestratorHost& host, const net::QueuedAction& action,
            const LoopDeps& deps);
Result<> ackAction(const std::string& base, const net::QueuedAction& action, const LoopDeps& deps);

}  // namespace orvane::router
