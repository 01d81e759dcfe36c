// `orvane start` and `orvane stop`: bringing up the per-user daemon for a
// chat session (or running it, as the daemon child or in the foreground),
// registering the project with it, naming the chat's pane as orchestrator,
// starting the background router; and stopping daemons through their
// control sockets. Single-threaded apart from the daemon's own threads.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "daemon/registration.h"

namespace orvane::cli {

// "claude-code", "opencode", "pi", "codex" or "" from the variables the chat
// runtimes set in their shell tools.
std::string detectChatEnv();

// The process-wide --orchestrator value of `start`.
std::string& orchestratorSetting();

// Registers the current directory's project with the daemon on `port`,
// creating the starter backlog in a git repository that has none. Returns
// the slug the project holds there.
Result<std::string> registerCwd(int port);
// The slug the project holds at the daemon: the one asked for, or the
// suffixed one the daemon gave it because another repository holds that.
Result<std::string> postRegister(const std::string& url, const daemon::RegisterRequest& request);

// Whether the daemon registers the directory it starts in: a daemon started
// in the foreground does; the child that `start` spawns does not, as `start`
// registers the project itself (twice would be a 409 and a warning).
enum class SelfRegister { Yes, No };

// The daemon itself (daemon/process.h), in this process, until it stops.
Result<> runDaemon(SelfRegister selfRegister);

// start's steps, in the order the command runs them.
Result<> ensureStartOrchestrator(const std::string& chatEnv);
// Both return the slug the project was registered under.
Result<std::string> spawnDetachedChild();
Result<std::string> spawnDetachedChildOnPort(int port);
// The router of the project registered as `slug` (its pid file and log are
// named by it, so a namesake repository's router is never touched).
Result<> spawnBackgroundRouter(const std::string& slug);
// GET /api/<slug>/orchestrator within 500 ms: its "canDispatch".
Result<bool> routerCanDispatch(int port, const std::string& slug);

Result<> runStop();
Result<> runStopAll();

}  // namespace orvane::cli
