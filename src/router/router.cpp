#include "router/router.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/debuglog.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "core/errors.h"

namespace orvane::router {
namespace {

using namespace std::chrono_literals;
constexpr auto kNextPoll = 1s;
constexpr auto kRetry = 5s;
constexpr auto kFetchLimit = 10s;
constexpr auto kAckLimit = 5s;

std::string jsonError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (auto close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void print(const LoopDeps& deps, const std::string& line) {
  std::fputs((line + "\n").c_str(), deps.err);
  std::fflush(deps.err);
}

std::optional<pid_t> readPid(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  auto t = trimSpace(*text);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return pid;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result<core::OrchestratorHost> fetchOrchestrator(const std::string& base, const LoopDeps& deps) {
  auto reply = deps.http("GET", base + "/orchestrator", "", kFetchLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    return fail(fmt::format("GET /orchestrator: {} {}", reply->status, trimSpace(reply->body)));
  }
  try {
    auto doc = nlohmann::json::parse(reply->body);
    if (!doc.is_object()) return fail("decode orchestrator: not a JSON object");
    return core::OrchestratorHost{stringMember(doc, "kind"), stringMember(doc, "handle"),
                                  stringMember(doc, "chatEnv")};
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(jsonError(e)).wrap("decode orchestrator"));
  }
}

Result<std::vector<server::QueuedAction>> fetchActions(const std::string& base,
                                                       const LoopDeps& deps) {
  auto reply = deps.http("GET", base + "/actions", "", kFetchLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    return fail(fmt::format("GET /actions: {} {}", reply->status, trimSpace(reply->body)));
  }
  std::vector<server::QueuedAction> out;
  try {
    auto doc = nlohmann::json::parse(reply->body);
    if (doc.is_null()) return out;
    if (!doc.is_array()) return fail("decode actions: not a JSON array");
    for (const auto& a : doc) {
      if (!a.is_object()) return fail("decode actions: an action is not a JSON object");
      server::QueuedAction act{.id = stringMember(a, "id"),
                               .kind = stringMember(a, "kind"),
                               .taskID = stringMember(a, "taskId"),
                               .agentID = stringMember(a, "agentId"),
                               .message = stringMember(a, "message"),
                               .orchestratorKind = stringMember(a, "orchestratorKind"),
                               .orchestratorHandle = stringMember(a, "orchestratorHandle")};
      if (auto it = a.find("attempts"); it != a.end() && it->is_number_integer()) {
        act.attempts = it->get<int>();
      }
      out.push_back(std::move(act));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(jsonError(e)).wrap("decode actions"));
  }
  return out;
}

Result<> ackAction(const std::string& base, const std::string& id, const std::string& kind,
                   const std::string& taskID, const LoopDeps& deps) {
  nlohmann::ordered_json body = {{"id", id}, {"kind", kind}, {"taskId", taskID}};
  auto reply =
      deps.http("POST", base + "/ack",
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kAckLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    return fail(fmt::format("ack: {} {}", reply->status, trimSpace(reply->body)));
  }
  return {};
}

namespace {

// What a send typed (or tried to), for the log: the command as the chat sees it.
std::string typedText(const core::OrchestratorHost& host, const server::QueuedAction& action) {
  if (action.kind == "notify") return core::forChat(action.message, host.chat);
  auto command = core::slashCommand(
      {.kind = action.kind, .taskID = action.taskID, .agentID = action.agentID}, host.chat);
  return command ? *command : "";
}

// One line per typed command in the router's log and the debug log, so that
// whether the chat saw it can be told afterwards.
void logSend(const LoopDeps& deps, const core::OrchestratorHost& host,
             const server::QueuedAction& action, const Result<>& result,
             std::chrono::milliseconds took) {
  std::string outcome = "confirmed";
  if (!result) {
    outcome = errors::is(result.error(), core::ErrMessageUnconfirmed) ? "unconfirmed" : "failed";
  }
  const std::string text = typedText(host, action);
  const double seconds = static_cast<double>(took.count()) / 1000.0;
  if (outcome != "failed") {
    print(deps, fmt::format("watch: typed {} into {} (action {}): {} on screen after {:.2f}s",
                            quote(text), host.str(), action.id,
                            outcome == "confirmed" ? "confirmed" : "not confirmed", seconds));
  }
  dbg::log(deps.debugLog, outcome == "confirmed" ? "info" : "warn", "router", "send",
           "action={} kind={} task={} host={} text={} result={} elapsed={}ms", action.id,
           action.kind, action.taskID, host.str(), quote(text), outcome, took.count());
}

}  // namespace

void runOne(const std::string& base, core::WatchExecutor& executor,
            const core::OrchestratorHost& host, const server::QueuedAction& action,
            const LoopDeps& deps) {
  Result<> result;
  const auto started = std::chrono::steady_clock::now();
  if (action.kind == "notify") {
    result = executor.routeNotify(host, action.taskID, action.message);
    if (!result && !errors::is(result.error(), core::ErrMessageUnconfirmed)) {
      print(deps, fmt::format("watch: notify {} global host {} send failed (no per-task fallback; "
                              "will redeliver on lease expiry)",
                              action.taskID, host.str()));
      result =
          fail(fmt::format("notify {}: global host {} unreachable", action.taskID, host.str()));
    }
  } else {
    result = executor.routeBoardAction(
        host, {.kind = action.kind, .taskID = action.taskID, .agentID = action.agentID});
  }
  logSend(deps, host, action, result,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                started));
  if (result) {
    if (auto acked = ackAction(base, action.id, action.kind, action.taskID, deps); !acked) {
      print(deps, fmt::format("watch: ack {} {} lost: {} (redelivered on next lease)", action.kind,
                              action.taskID, acked.error().message()));
    }
    return;
  }
  if (errors::is(result.error(), core::ErrMessageUnconfirmed)) {
    // The text most likely arrived; the command's own confirmation decides.
    if (auto acked = ackAction(base, action.id, action.kind, action.taskID, deps); !acked) {
      print(deps, fmt::format("watch: ack {} {} lost (unconfirmed delivery): {}", action.kind,
                              action.taskID, acked.error().message()));
    }
    return;
  }
  print(deps, fmt::format("watch: {} {} failed: {} (lease will expire and redeliver)", action.kind,
                          action.taskID, result.error().message()));
}

std::chrono::milliseconds pollOnce(const std::string& base, core::WatchExecutor& executor,
                                   LoopState& state, const LoopDeps& deps) {
  auto fetched = fetchOrchestrator(base, deps);
  core::OrchestratorHost host;
  if (fetched && !fetched->empty()) {
    state.host = *fetched;
    host = *fetched;
  } else if (!state.host.empty()) {
    host = state.host;
  } else {
    if (!fetched) {
      print(deps, fmt::format("watch: fetch orchestrator failed: {} (retrying in 5s)",
                              fetched.error().message()));
    }
    return kRetry;
  }
  auto actions = fetchActions(base, deps);
  if (!actions) {
    print(deps, fmt::format("watch: fetch actions failed: {} (retrying in 5s)",
                            actions.error().message()));
    return kRetry;
  }
  if (!state.polled) {
    state.polled = true;
    print(deps, fmt::format("{}{}/actions", kReadyLine, base));
  }
  for (const auto& action : *actions) runOne(base, executor, host, action, deps);
  return kNextPoll;
}

void watchLoop(const std::string& base, core::WatchExecutor& executor, const LoopDeps& deps) {
  LoopState state;
  std::chrono::milliseconds next{0};
  while (deps.wait(next)) next = pollOnce(base, executor, state, deps);
}

std::function<bool(std::chrono::milliseconds)> signalWait() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fd = std::make_shared<UniqueFd>(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  auto stopped = std::make_shared<bool>(false);
  return [fd, stopped](std::chrono::milliseconds timeout) {
    if (*stopped) return false;
    pollfd p{fd->get(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n > 0) *stopped = true;
    return !*stopped;
  };
}

void reapStaleRouter(const std::string& path) {
  auto pid = readPid(path);
  if (!pid || *pid < 2 || *pid == ::getpid() || !alive(*pid)) return;
  ::kill(*pid, SIGTERM);
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < deadline && alive(*pid);) {
    std::this_thread::sleep_for(50ms);
  }
}

Result<> writeRouterPidFile(const std::string& path) {
  if (auto made = files::makeDirs(files::dirName(path), 0700); !made) return made;
  return files::atomicWrite(path, std::to_string(::getpid()));
}

void removeRouterPidFile(const std::string& path) {
  if (readPid(path) == ::getpid()) ::unlink(path.c_str());
}

}  // namespace orvane::router
