// Project registration with the daemon: the /api/register, /api/unregister
// and /api/bootstrap routes, the count of registered projects, and the
// grace timer that stops the daemon 30 s after its last project leaves.
// Thread-safety: the routes may run concurrently; the registrations' lock is
// never held while calling into the board server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/debuglog.h"
#include "base/error.h"
#include "server/server.h"

namespace orvane::daemon {

struct RegisterRequest {
  std::string cwd;
  std::string mainRepo;
  std::string projectName;
  std::string slug;
  std::string stamp;
  std::string chatEnv;
  std::string orchestrator;  // kind:handle
};

// The body of POST /api/register, keys in order, empty optional keys left out.
std::string toJSON(const RegisterRequest& request);

// Builds the project's engine for a registration.
using CoreBuilder = std::function<Result<server::ProjectScope>(const RegisterRequest&)>;

// The daemon's registered projects: serves the registration routes, counts
// the projects and runs the grace timer that stops the daemon once none is
// left.
class Registrations {
 public:
  Registrations(server::Server& srv, std::string stamp, CoreBuilder build,
                std::chrono::milliseconds grace, std::function<void()> shutdown, Logger logf);
  ~Registrations();
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;

  // Adds the three routes to the server.
  void attach();
  // Removes them and waits for the calls in progress; a call that had
  // already looked a route up when it was removed answers 503. Idempotent;
  // the destructor detaches.
  void detach();
  void handleRegister(server::ResponseWriter& w, server::Request& r);
  void handleUnregister(server::ResponseWriter& w, server::Request& r);
  void handleBootstrap(server::ResponseWriter& w, server::Request& r);
  // Stops a pending grace timer for good.
  void stopTimer();
  [[nodiscard]] int count() const;

 private:
  void bumpCount(int delta);
  void recordBootstrap(const std::string& chatEnv);
  void timerLoop();

  // What the routes hold instead of `this`: detach() clears it once no call
  // is inside.
  struct Link {
    std::shared_mutex mu;
    Registrations* self = nullptr;
  };
  using Route = void (Registrations::*)(server::ResponseWriter&, server::Request&);
  server::Handler route(Route method) const;

  server::Server& srv_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::string stamp_;
  CoreBuilder build_;
  std::chrono::milliseconds grace_;
  std::function<void()> shutdown_;
  Logger logf_;

  mutable std::mutex mu_;
  std::condition_variable timerCv_;
  std::jthread timer_;
  bool timerPending_ = false;
  bool timerStopped_ = false;
  uint64_t timerGen_ = 0;  // changes whenever the timer is armed or cancelled
  std::chrono::steady_clock::time_point fireAt_;
  int count_ = 0;
  bool shuttingDown_ = false;
  bool bootstrapped_ = false;
  std::string chatEnv_;
};

}  // namespace orvane::daemon
