// Starting the daemon from a command and stopping it: the daemon child that
// `orvane start` leaves running (in a session of its own, marked by the child
// variable, waited for until it listens), and the stop of daemons through
// their control sockets. Blocking; single-threaded callers.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::daemon {

// The environment variable that marks the daemon child a `start` spawns
// ("1" in the child, which then runs the daemon instead of starting one).
// A fixed name that other tools rely on: never rename it.
inline constexpr const char* kChildVariable = "VANDRO_CHILD";

// Whether this process is the daemon child of a `start`.
bool isStartedChild();

// Whether a daemon answers on `port`: its control socket accepts (a daemon
// takes it before it listens; without one nothing will listen) and the port
// listens within 500 ms.
bool daemonAnswers(int port);

// Spawns `self args…` as the daemon child (standard error captured until it
// listens) and waits until it listens on `port`. Errors: "open /dev/null:
// %w", "create stderr capture: %w", "spawn detached: %w", "daemon exited
// immediately: <what it said>" or, when it said nothing, "daemon exited
// immediately (port :<port> may already be in use — try `orvane stop`)",
// "daemon did not start listening on :<port> within timeout" (the child is
// killed then).
Result<pid_t> spawnDaemon(const std::string& self, const std::vector<std::string>& args, int port);

enum class StopOutcome { Stopped, NoDaemon };

// Asks the daemon of the control socket at `path` to stop, within 3 s:
// NoDaemon when nothing answers there; otherwise sendShutdown's errors.
Result<StopOutcome> stopDaemon(const std::string& path);

struct ControlSocket {
  std::string name;         // "daemon-<port>.sock"
  std::string path;         // in the orvane dir
  std::optional<int> port;  // none when the name holds no port
};

// The control sockets under `dir`, by name: none when `dir` does not exist;
// "glob sockets: %w".
Result<std::vector<ControlSocket>> controlSockets(const std::string& dir);

}  // namespace orvane::daemon
