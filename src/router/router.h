// The router: the process that turns queued board clicks into slash
// commands typed into the orchestrator's chat pane. It polls the daemon's
// queue of one project once a second, types each action through the
// project's engine and acknowledges what it typed; the daemon's lease
// time-outs turn every failure into a redelivery, so it never retries by
// itself. Single-threaded; one router per project on a machine (pid file).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/core.h"
#include "server/http_client.h"
#include "server/queue.h"

namespace orvane::router {

using HttpFunc = std::function<Result<server::HttpResponse>(
    const std::string& method, const std::string& url, const std::string& body,
    std::chrono::milliseconds timeout)>;

struct LoopDeps {
  HttpFunc http;  // the loopback client by default
  // Waits up to the given time; false when the router is asked to stop.
  std::function<bool(std::chrono::milliseconds)> wait;
  std::FILE* err = stderr;
  // The debug log, which also records every command typed; empty discards.
  Logger debugLog;
};

// The loop's memory: the last orchestrator the daemon named, and whether a
// poll has been answered yet.
struct LoopState {
  core::OrchestratorHost host;
  bool polled = false;
};

// The line a router writes to its log once its first poll is answered: what
// `start` waits for before it reports the router running.
inline constexpr std::string_view kReadyLine = "watch: ready: polling ";

// One poll cycle; returns how long to wait before the next.
std::chrono::milliseconds pollOnce(const std::string& base, core::WatchExecutor& executor,
                                   LoopState& state, const LoopDeps& deps);
// Cycles until deps.wait says stop.
void watchLoop(const std::string& base, core::WatchExecutor& executor, const LoopDeps& deps);

Result<core::OrchestratorHost> fetchOrchestrator(const std::string& base, const LoopDeps& deps);
Result<std::vector<server::QueuedAction>> fetchActions(const std::string& base,
                                                       const LoopDeps& deps);
void runOne(const std::string& base, core::WatchExecutor& executor,
            const core::OrchestratorHost& host, const server::QueuedAction& action,
            const LoopDeps& deps);
Result<> ackAction(const std::string& base, const std::string& id, const std::string& kind,
                   const std::string& taskID, const LoopDeps& deps);

// The pid file that keeps one router per slug.
void reapStaleRouter(const std::string& path);
Result<> writeRouterPidFile(const std::string& path);
void removeRouterPidFile(const std::string& path);

// A wait function for LoopDeps that sleeps until SIGINT or SIGTERM, which it
// blocks for the calling thread; false once one has arrived.
std::function<bool(std::chrono::milliseconds)> signalWait();

}  // namespace orvane::router
