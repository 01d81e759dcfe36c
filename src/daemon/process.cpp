#include "daemon/process.h"

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/debuglog.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/test_hooks.h"
#include "base/trigger.h"
#include "core/assembly.h"
#include "core/recovery.h"
#include "daemon/port.h"
#include "daemon/run.h"
#include "daemon/stamp.h"

namespace orvane::daemon {

Result<server::ProjectScope> buildScopeForRequest(const RegisterRequest& request) {
  std::string name =
      request.projectName.empty() ? files::baseName(request.mainRepo) : request.projectName;
  auto project = core::buildProjectFor(request.cwd, request.mainRepo, request.mainRepo, name);
  if (!project) return fail(project.error());
  if (auto recovered = core::Recovery(**project).run(); !recovered) {
    std::fprintf(stderr, "recover %s: %s\n", name.c_str(), recovered.error().message().c_str());
  } else if (*recovered > 0) {
    std::fprintf(stderr, "recover %s: rehydrated %d task(s)\n", name.c_str(), *recovered);
  }
  return server::ProjectScope{.slug = request.slug,
                              .cwd = request.cwd,
                              .mainRepo = request.mainRepo,
                              .core = std::shared_ptr<core::Project>(std::move(*project))};
}

Result<> runDaemon(OnListening onListening) {
  // Before any thread exists: every thread inherits the block, and the
  // daemon's loop receives the signals.
  blockStopSignals();
  // One thread per connection, hundreds with open event streams: without a
  // cap, every thread gets a malloc arena of its own and the daemon's
  // memory grows with the number of boards watching.
  ::mallopt(M_ARENA_MAX, 2);
  auto stamp = ownSourceStamp();
  const int port = derivePort(stamp);
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error().wrap("resolve home dir"));
  if (auto home = paths::home(); !home) return fail(home.error().wrap("resolve home dir"));
  (void)files::makeDirs(*dir, 0700);
  // Kept open for the daemon's life and written by a thread of its own: a
  // request is logged without waiting for the disk.
  BufferedLog log(files::joinPath(*dir, "debug.log"));
  Logger debugLog = log.logger();

  auto srv =
      server::Server::create({.logger = debugLog,
                              .leaseTimeout = test_hooks::millis("ORVANE_TEST_LEASE_MS"),
                              .reviewAckTimeout = test_hooks::millis("ORVANE_TEST_REVIEW_ACK_MS")});
  if (!srv) return fail(srv.error().wrap("init server"));

  auto started = std::make_shared<Trigger>();
  Trigger finished;
  std::jthread listening;
  if (onListening) {
    listening = std::jthread([&started, &finished, port, &onListening] {
      pollfd fds[2] = {{started->fd(), POLLIN, 0}, {finished.fd(), POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents & POLLIN) onListening(port);
    });
  }
  // However this is left, `listening` is released before it is joined.
  struct Finish {
    Trigger& finished;
    ~Finish() { finished.fire(); }
  } finish{finished};

  auto abandoned = std::make_shared<bool>(false);
  auto result =
      run({.port = port,
           .stampIdentity = stampIdentity(stamp),
           .orvaneDir = *dir,
           .server = srv->get(),
           .build = buildScopeForRequest,
           .listenStarted = started,
           .logf =
               [debugLog](std::string_view message) {
                 std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
                 debugLog(message);
               },
           .abandoned = abandoned});
  finished.fire();
  if (listening.joinable()) listening.join();
  if (!result) {
    dbg::error(debugLog, "daemon", "lifecycle", "action=exit err={}",
               quote(result.error().message()));
  }
  // Requests abandoned at the shutdown deadline still use the board server:
  // it stays until the process ends, which it does right after this.
  if (*abandoned) (void)srv->release();
  return result;
}

}  // namespace orvane::daemon
