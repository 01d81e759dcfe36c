/*
 * Runs the router's poll cycle against one project's daemon API. watchLoop sleeps the delay each
 * pollOnce returns; pollOnce checks the project directory, fetches the orchestrator host, checks
 * its chat pane, asks for queued actions and hands each one to runOne. runOne builds the command,
 * types it through the executor, logs the outcome and acknowledges only what was typed or may have
 * been typed; every other outcome is left unacknowledged, so the daemon's lease redelivers it.
 * LoopState carries the remembered host, the first-poll flag, the 404 clock and the pane-missing
 * count across cycles, and a non-empty state.ended stops the loop.
 */
#include "router/router.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "base/debuglog.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/errors.h"
#include "core/orchestrator.h"

namespace orvane::router {
namespace {

using namespace std::chrono_literals;
// Pause after a held poll that came back empty well before its wait ended.
constexpr auto kOldDaemonPause = 1s;  // a daemon that answers a long poll at once
// Delay after a failed fetch, or when no orchestrator host is known at all.
constexpr auto kRetry = 5s;
// Timeout for requests the daemon answers at once: the orchestrator fetch and the first, unheld
// actions poll.
constexpr auto kFetchLimit = 10s;
// How much longer than the wait it asked for a long poll may take.
constexpr auto kLongPollSlack = 3s;
// Timeout for an acknowledgement; the fake daemon in the tests records it as 5000 ms.
constexpr auto kAckLimit = 5s;
// The daemon saying "no such project" this long ends the router.
constexpr auto kUnknownLimit = 60s;
// The chat pane missing at this many checks in a row, this far apart.
constexpr int kPaneMissingLimit = 2;
constexpr auto kPaneCheckEvery = 2s;

// The daemon answered 404: it holds no such project (or list).
const Error ErrProjectUnknown("project not registered with the daemon");

// Flushes after each line so the log shows it as it happens, including the ready line that `start`
// waits for.
void print(const LoopDeps& deps, const std::string& line) {
  std::fputs((line + "\n").c_str(), deps.err);
  std::fflush(deps.err);
}

}  // namespace

// Transport errors pass through unchanged, and any status other than 200 becomes an error carrying
// the status and trimmed body. Only a 404 is tagged ErrProjectUnknown, which is what starts
// pollOnce's 60 s clock. A 200 whose body fails to decode is also an error.
Result<core::OrchestratorHost> fetchOrchestrator(const std::string& base, const LoopDeps& deps) {
  auto reply = net::DaemonClient(base, deps.http).orchestrator(kFetchLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    std::string text =
        fmt::format("GET /orchestrator: {} {}", reply->status, trimSpace(reply->body));
    if (reply->status == 404) return fail(Error(text, ErrProjectUnknown));
    return fail(text);
  }
  if (!reply->value) return fail(reply->value.error().wrap("decode orchestrator"));
  return core::OrchestratorHost{reply->value->kind, reply->value->handle, reply->value->chatEnv};
}

Result<std::vector<net::QueuedAction>> fetchActions(const std::string& base, const LoopDeps& deps,
                                                    std::chrono::seconds wait) {
  // A held poll gets its wait plus 3 s of slack (25 s gives 28000 ms, 2 s gives 5000 ms); an
  // unheld poll gets the 10 s limit.
  auto reply = net::DaemonClient(base, deps.http)
                   .actions(wait, wait.count() > 0 ? wait + kLongPollSlack : kFetchLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    return fail(fmt::format("GET /actions: {} {}", reply->status, trimSpace(reply->body)));
  }
  if (!reply->value) return fail(reply->value.error().wrap("decode actions"));
  return std::move(*reply->value);
}

// Any status other than 200 is an error; runOne only prints it, because the daemon's lease covers
// a lost acknowledgement.
Result<> ackAction(const std::string& base, const net::QueuedAction& action, const LoopDeps& deps) {
  auto reply =
      net::DaemonClient(base, deps.http).ack(action.id, action.kind, action.taskID, kAckLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    return fail(fmt::format("ack: {} {}", reply->status, trimSpace(reply->body)));
  }
  return {};
}

namespace {

// One line per typed command in the router's log and the debug log, so that
// whether the chat saw it can be told afterwards.
void logSend(const LoopDeps& deps, const core::OrchestratorHost& host,
             const net::QueuedAction& action, const std::string& text, const Result<>& result,
             std::chrono::milliseconds took) {
  // There are three outcomes: confirmed, unconfirmed (ErrMessageUnconfirmed anywhere in the error
  // chain) and failed.
  std::string outcome = "confirmed";
  if (!result) {
    outcome = errors::is(result.error(), core::ErrMessageUnconfirmed) ? "unconfirmed" : "failed";
  }
  // Milliseconds become seconds for the two-decimal print: 1234 ms prints as 1.23s.
  const double seconds = static_cast<double>(took.count()) / 1000.0;
  // A failed send prints nothing here because runOne prints its own failure line; the debug log
  // below still records it.
  if (outcome != "failed") {
    print(deps, fmt::format("watch: typed {} into {} (action {}): {} on screen after {:.2f}s",
                            quote(text), host.str(), action.id,
                            outcome == "confirmed" ? "confirmed" : "not confirmed", seconds));
  }
  // Unconfirmed and failed sends are both logged at warn level.
  dbg::log(deps.debugLog, outcome == "confirmed" ? "info" : "warn", "router", "send",
           "action={} kind={} task={} host={} text={} result={} elapsed={}ms", action.id,
           net::actionKindName(action.kind), action.taskID, host.str(), quote(text), outcome,
           took.count());
}

}  // namespace

void runOne(const std::string& base, core::WatchExecutor& executor,
            const core::OrchestratorHost& host, const net::QueuedAction& action,
            const LoopDeps& deps) {
  Result<> result;
  const auto started = deps.now();
  const std::string_view kind = net::actionKindName(action.kind);
  // The command as the chat sees it, built once: typed, then logged.
  std::string typed;
  // A notice is typed only when its message equals the review command built from the action's own
  // task id. Anything else (extra text, another task, another command) is refused with no typing
  // and no acknowledgement.
  if (action.kind == net::ActionKind::Notify) {
    // The only notice the daemon sends; typed as we build it, never as sent.
    auto command = core::reviewCommand(action.taskID);
    if (!command || action.message != *command) {
      print(deps, fmt::format("watch: notify {} refused: {} is not a review request", action.taskID,
                              quote(action.message)));
      return;
    }
    // The text typed is derived from the command built here, adapted to the chat kind, and never
    // from action.message.
    typed = core::forChat(*command, host.chat);
    result = executor.routeNotify(host, action.taskID, typed);
    // Any notify failure other than an unconfirmed send is replaced by an error naming the host,
    // so the final failure line says which host could not be reached.
    if (!result && !errors::is(result.error(), core::ErrMessageUnconfirmed)) {
      print(deps, fmt::format("watch: notify {} global host {} send failed (no per-task fallback; "
                              "will redeliver on lease expiry)",
                              action.taskID, host.str()));
      result =
          fail(fmt::format("notify {}: global host {} unreachable", action.taskID, host.str()));
    }
  } else if (auto command = core::slashCommand(
                 {.kind = action.kind, .taskID = action.taskID, .agentID = action.agentID},
                 host.chat)) {
    typed = *command;
    result = executor.routeBoardAction(host, action.taskID, typed);
  } else {
    // A kind with no slash command is never typed. It is still logged (with empty text) and then
    // ends at the failure line, unacknowledged.
    result = fail(command.error());
  }
  // Every path that reaches here is logged, including one that typed nothing; only a refused
  // notice returns earlier.
  logSend(deps, host, action, typed, result,
          std::chrono::duration_cast<std::chrono::milliseconds>(deps.now() - started));
  // A success is acknowledged; a lost acknowledgement is only printed, and the next lease
  // redelivers the action.
  if (result) {
    if (auto acked = ackAction(base, action, deps); !acked) {
      print(deps, fmt::format("watch: ack {} {} lost: {} (redelivered on next lease)", kind,
                              action.taskID, acked.error().message()));
    }
    return;
  }
  // Typing interrupted by a stop prints nothing and sends no acknowledgement.
  if (errors::is(result.error(), core::ErrTypingStopped)) return;  // redelivered to the next router
  if (errors::is(result.error(), core::ErrMessageUnconfirmed)) {
    // The text most likely arrived; the command's own confirmation decides.
    if (auto acked = ackAction(base, action, deps); !acked) {
      print(deps, fmt::format("watch: ack {} {} lost (unconfirmed delivery): {}", kind,
                              action.taskID, acked.error().message()));
    }
    return;
  }
  // Any other failure leaves the action unacknowledged, so its lease expires and the daemon
  // redelivers it.
  print(deps, fmt::format("watch: {} {} failed: {} (lease will expire and redeliver)", kind,
                          action.taskID, result.error().message()));
}

namespace {

// Whether the chat pane has been missing at enough checks in a row.
bool paneGone(core::WatchExecutor& executor, const core::OrchestratorHost& host, LoopState& state,
              Clock::time_point now) {
  // The pane is checked at most once every 2 s. A call inside that window returns false and leaves
  // the count unchanged.
  if (state.lastPaneCheck && now - *state.lastPaneCheck < kPaneCheckEvery) return false;
  state.lastPaneCheck = now;
  auto exists = executor.paneExists(host);
  // Only a definite "missing" answer counts. An empty answer (the executor cannot tell) or a found
  // pane resets the count to 0. Example: found at t=0, missing at t=2 (count 1), skipped at t=3,
  // missing at t=4 (count 2), so the router ends.
  state.paneMissing = exists && !*exists ? state.paneMissing + 1 : 0;
  return state.paneMissing >= kPaneMissingLimit;
}

}  // namespace

std::chrono::milliseconds pollOnce(const std::string& base, core::WatchExecutor& executor,
                                   LoopState& state, const LoopDeps& deps) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that cannot be examined
  // also ends the router.
  if (!deps.projectDir.empty() && !std::filesystem::is_directory(deps.projectDir, ec)) {
    state.ended = fmt::format("watch: project directory {} is gone; stopping", deps.projectDir);
    return 0ms;
  }
  auto fetched = fetchOrchestrator(base, deps);
  // The 404 clock starts at the first 404 and resets only on a successful fetch; a transport error
  // neither starts nor resets it. Example: 404 at T, 200 at T+30 (reset), 404 at T+30, still
  // running at T+89, ended at T+90.
  if (!fetched && errors::is(fetched.error(), ErrProjectUnknown)) {
    const auto now = deps.now();
    if (!state.unknownSince) state.unknownSince = now;
    if (now - *state.unknownSince >= kUnknownLimit) {
      state.ended = "watch: the daemon has not known this project for 60s; stopping";
      return 0ms;
    }
  } else if (fetched) {
    state.unknownSince.reset();
  }
  core::OrchestratorHost host;
  // A non-empty host is remembered. An empty or failed answer falls back to the remembered host,
  // so a daemon that forgets its pane does not stop the typing. With neither, the router waits 5
  // s, and prints only when the fetch itself failed.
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
  // Checked only once a host is known, since the executor needs a host to look for the pane.
  if (paneGone(executor, host, state, deps.now())) {
    state.ended = fmt::format("watch: orchestrator pane {} is gone; stopping", host.str());
    return 0ms;
  }
  const auto asked = deps.now();
  // The first poll is answered at once: `start` waits for it.
  const std::chrono::seconds wait = state.polled ? deps.longPollWait : std::chrono::seconds(0);
  auto actions = fetchActions(base, deps, wait);
  // Checked as soon as the poll returns: a stop cuts the held poll short, and that failure is
  // neither printed nor retried.
  if (deps.stopped && deps.stopped()) return 0ms;
  if (!actions) {
    print(deps, fmt::format("watch: fetch actions failed: {} (retrying in 5s)",
                            actions.error().message()));
    return kRetry;
  }
  // The ready line is printed once, after the first answered poll, and only if that poll
  // succeeded.
  if (!state.polled) {
    state.polled = true;
    print(deps, fmt::format("{}{}/actions", kReadyLine, base));
  }
  for (const auto& action : *actions) {
    // Checked before each action, so once a stop arrives nothing more from this batch is typed.
    if (deps.stopped && deps.stopped()) return 0ms;
    runOne(base, executor, host, action, deps);
  }
  // A daemon that ignores the wait answers an empty queue at once: pause,
  // or the router would spin.
  if (wait.count() > 0 && actions->empty() && deps.now() - asked < wait - 1s) {
    // Example: a 25 s wait answered empty after 0.2 s is under the 24 s threshold, so the router
    // pauses 1 s. An answer after 24.5 s returns 0 instead.
    return kOldDaemonPause;
  }
  // After a batch of actions, or an empty poll held for close to its full wait, the next poll
  // starts at once.
  return 0ms;
}

void watchLoop(const std::string& base, core::WatchExecutor& executor, const LoopDeps& deps) {
  LoopState state;
  std::chrono::milliseconds next{0};
  while (deps.wait(next)) {
    next = pollOnce(base, executor, state, deps);
    if (!state.ended.empty()) {
      print(deps, state.ended);
      return;
    }
  }
}

}  // namespace orvane::router
