// The daemon process as a whole, as `orvane start` runs it (detached as the
// child, or in the foreground): its debug log, its board server, the engine
// it builds for each registration, and its run until it stops.
// Threading: runDaemon() blocks stop signals before it starts any thread;
// call it before the process has started threads of its own.
#pragma once

#include <functional>

#include "base/error.h"
#include "daemon/registration.h"
#include "server/server.h"

namespace orvane::daemon {

// The daemon's CoreBuilder: the project's engine, its tracked tasks
// recovered from their records (reported on stderr).
Result<server::ProjectScope> buildScopeForRequest(const RegisterRequest& request);

// Called once, on a thread of its own, when the daemon's port accepts
// connections; given the port.
using OnListening = std::function<void(int port)>;

// The daemon itself, in this process, on the port of this build, until it
// stops. `onListening` may be empty.
Result<> runDaemon(OnListening onListening);

}  // namespace orvane::daemon
