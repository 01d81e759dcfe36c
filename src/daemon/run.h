// The daemon process: the control socket first (it marks that a daemon owns
// the port), then the HTTP listeners on [::1] and 127.0.0.1 with the board
// server and the registration routes, until a stop signal, a control request, the
// grace timer or an external trigger ends it in an orderly way.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/debuglog.h"
#include "base/error.h"
#include "base/trigger.h"
#include "daemon/registration.h"
#include "server/http_server.h"
#include "server/server.h"

namespace orvane::daemon {

struct Options {
  int port = 0;
  std::string stampIdentity;
  std::string orvaneDir;
  server::Server* server = nullptr;  // borrowed; outlives run()
  CoreBuilder build;
  std::chrono::milliseconds gracePeriod{0};  // 30 s when zero
  // The signals that stop the daemon; none given: SIGINT and SIGTERM. An
  // empty list: no signal stops it.
  std::optional<std::vector<int>> signals;
  std::shared_ptr<Trigger> listenStarted;  // fired once the port accepts
  std::shared_ptr<Trigger> shutdown;       // fire to stop the daemon
  Logger logf;
  // The daemon's HTTP connection rules; by default only the user's own
  // processes may connect.
  std::optional<server::HttpServerOptions> http;
  // Set when requests were still running at the shutdown deadline: their
  // threads still use `server`, which must then outlive the process's end.
  std::shared_ptr<bool> abandoned;
};

// Runs the daemon until it stops; an orderly stop returns success.
Result<> run(Options options);

// Blocks the stop signals in the calling thread, so that threads started
// afterwards leave them to run(). Call before starting any thread.
void blockStopSignals();

}  // namespace orvane::daemon
