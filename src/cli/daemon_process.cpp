// The daemon's side of `start`: running the daemon in this process, the
// engine it builds for each registration, and the registration of the
// directory a `start` runs in.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/debuglog.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "cli/daemon_calls.h"
#include "cli/project.h"
#include "cli/start.h"
#include "core/assembly.h"
#include "core/core.h"
#include "daemon/run.h"
#include "daemon/stamp.h"
#include "net/http_client.h"

namespace orvane::cli {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A logger appending one line per message to an open file: the daemon keeps
// its debug log open for its whole life.
Logger appendingLogger(std::shared_ptr<UniqueFd> fd) {
  return [fd = std::move(fd)](std::string_view message) {
    if (!*fd) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::string line = rfc3339Nano(now);
    line.append(" ").append(message).append("\n");
    [[maybe_unused]] auto n = ::write(fd->get(), line.data(), line.size());
  };
}

Result<> ensureProjectBootstrapped(const std::string& cwd) {
  if (files::exists(files::joinPath(cwd, paths::kLocalTasksFile)) ||
      files::exists(files::joinPath(cwd, paths::kTasksFile))) {
    return {};
  }
  if (!files::exists(files::joinPath(cwd, ".git"))) {
    return fail(fmt::format(
        "no TODO.md or TODO.local.md in {}, and no git repository here either — run `orvane "
        "init` to set up the project before `orvane start`",
        cwd));
  }
  if (auto created = core::ensureTasksFile(cwd); !created) return fail(created.error());
  return {};
}

}  // namespace

std::string detectChatEnv() {
  if (!envValue("CLAUDECODE").empty()) return "claude-code";
  if (!envValue("OPENCODE").empty()) return "opencode";
  for (const char* name :
       {"PI_CODING_AGENT", "PI_AGENT_ID", "PI_AGENT_NAME", "PI_RUNTIME", "PI_SESSION_ID"}) {
    if (!envValue(name).empty()) return "pi";
  }
  // Codex's shell tool names its conversation; nothing else sets these.
  for (const char* name : {"CODEX_THREAD_ID", "CODEX_SESSION_ID"}) {
    if (!envValue(name).empty()) return "codex";
  }
  return "";
}

std::string& orchestratorSetting() {
  static std::string value;
  return value;
}

Result<std::string> selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(errors::lastErrno().wrap("locate self"));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> postRegister(const std::string& url, const daemon::RegisterRequest& request) {
  auto reply = net::httpRequest("POST", url, daemon::toJSON(request), "application/json",
                                std::chrono::seconds(5));
  if (!reply) return fail(reply.error().wrap("POST /api/register"));
  if (reply->status != 200 && reply->status != 409) {
    return fail(fmt::format("register failed: {} {}", reply->status, trimSpace(reply->body)));
  }
  // The slug the project holds: another repository may hold the one asked
  // for. A daemon that does not say keeps the one asked for.
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("slug");
    if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return request.slug;
}

Result<std::string> registerCwd(int port) {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  if (auto ok = ensureProjectBootstrapped(*cwd); !ok) return fail(ok.error());
  auto mainRepo = resolveMainRepo(*cwd);
  if (!mainRepo) return fail(mainRepo.error());
  auto slug = computeSlug(*cwd);
  if (!slug) return fail(slug.error());
  if (auto host = core::parseOrchestrator(orchestratorSetting()); !host) {
    return fail(host.error().wrap("--orchestrator"));
  }
  auto registered = postRegister(fmt::format("http://127.0.0.1:{}/api/register", port),
                                 {.cwd = *cwd,
                                  .mainRepo = *mainRepo,
                                  .projectName = *slug,
                                  .slug = *slug,
                                  .chatEnv = detectChatEnv(),
                                  .orchestrator = orchestratorSetting()});
  if (!registered) return fail(registered.error());
  reclaimListClaims({.port = [port] { return port; }}, *registered, *mainRepo);
  return registered;
}

Result<server::ProjectScope> buildScopeForRequest(const daemon::RegisterRequest& request) {
  std::string name =
      request.projectName.empty() ? files::baseName(request.mainRepo) : request.projectName;
  auto core = core::buildCoreFor(request.cwd, request.mainRepo, request.mainRepo, name);
  if (!core) return fail(core.error());
  if (auto recovered = (*core)->recoverTrackedTasks(); !recovered) {
    std::fprintf(stderr, "recover %s: %s\n", name.c_str(), recovered.error().message().c_str());
  } else if (*recovered > 0) {
    std::fprintf(stderr, "recover %s: rehydrated %d task(s)\n", name.c_str(), *recovered);
  }
  return server::ProjectScope{.slug = request.slug,
                              .cwd = request.cwd,
                              .mainRepo = request.mainRepo,
                              .core = std::shared_ptr<core::Core>(std::move(*core))};
}

Result<> runDaemon(SelfRegister selfRegister) {
  // Before any thread exists: every thread inherits the block, and the
  // daemon's loop receives the signals.
  daemon::blockStopSignals();
  // One thread per connection, hundreds with open event streams: without a
  // cap, every thread gets a malloc arena of its own and the daemon's
  // memory grows with the number of boards watching.
  ::mallopt(M_ARENA_MAX, 2);
  auto stamp = daemon::ownSourceStamp();
  const int port = daemon::derivePort(stamp);
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error().wrap("resolve home dir"));
  if (auto home = paths::home(); !home) return fail(home.error().wrap("resolve home dir"));
  (void)files::makeDirs(*dir, 0700);
  auto logFd = std::make_shared<UniqueFd>(::open(files::joinPath(*dir, "debug.log").c_str(),
                                                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  Logger debugLog = appendingLogger(logFd);

  // Test builds shorten the queue's time-outs to see expiry in
  // milliseconds; zero keeps the default, and so does anything not a
  // positive number.
  auto testMillis = [](const char* name) {
    if constexpr (!settings::kTestHooks) return std::chrono::milliseconds(0);
    std::string v = envValue(name);
    long ms = v.empty() ? 0 : std::strtol(v.c_str(), nullptr, 10);
    return std::chrono::milliseconds(ms > 0 ? ms : 0);
  };
  auto srv = server::Server::create({.logger = debugLog,
                                     .leaseTimeout = testMillis("ORVANE_TEST_LEASE_MS"),
                                     .reviewAckTimeout = testMillis("ORVANE_TEST_REVIEW_ACK_MS")});
  if (!srv) return fail(srv.error().wrap("init server"));

  auto started = std::make_shared<daemon::Trigger>();
  auto finished = std::make_shared<daemon::Trigger>();
  // The daemon registers the directory it started in as soon as it listens.
  std::thread registrar([started, finished, port, selfRegister] {
    pollfd fds[2] = {{started->fd(), POLLIN, 0}, {finished->fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (!(fds[0].revents & POLLIN) || selfRegister == SelfRegister::No) return;
    if (auto r = registerCwd(port); !r) {
      std::fprintf(stderr, "register cwd: %s\n", r.error().message().c_str());
    }
  });
  auto abandoned = std::make_shared<bool>(false);
  auto result = daemon::run({.port = port,
                             .stampIdentity = daemon::stampIdentity(stamp),
                             .orvaneDir = *dir,
                             .server = srv->get(),
                             .build = buildScopeForRequest,
                             .listenStarted = started,
                             .logf =
                                 [debugLog](std::string_view message) {
                                   std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()),
                                                message.data());
                                   debugLog(message);
                                 },
                             .abandoned = abandoned});
  finished->fire();
  registrar.join();
  // Requests abandoned at the shutdown deadline still use the board server:
  // it stays until the process ends, which it does right after this.
  if (*abandoned) (void)srv->release();
  return result;
}

}  // namespace orvane::cli
