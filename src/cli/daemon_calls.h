// The calls commands make to the daemon around their engine operation:
// acknowledging a delivered board action, asking for the orchestrator pane,
// claiming a task's backlog list. All are best effort: each request has a
// 2 s limit, a failure goes to the debug log (or nowhere) and never fails the
// command. Single-threaded use per call; no shared state beyond daemonPort().
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/debuglog.h"
#include "base/error.h"
#include "base/paths.h"
#include "core/orchestrator.h"
#include "daemon/port.h"
#include "net/wire_actions.h"

namespace orvane::cli {

inline constexpr std::chrono::milliseconds kDaemonCallLimit{2000};

// The process's working directory; the error is the bare system one
// ("getwd: no such file or directory"), for callers adding their own context.
Result<std::string> workingDir();

// The debug log of the user's home, or a discarding logger without a home.
Logger homeDebugLogger();

// Where the calls go and what they use; the defaults are the real ones, tests
// point them at a test server, a temporary home and a captured log.
struct DaemonCallEnv {
  std::function<int()> port = daemon::daemonPort;
  std::function<Result<std::string>()> cwd = workingDir;
  std::function<Result<std::string>()> home = paths::home;
  Logger log = homeDebugLogger();
  std::chrono::milliseconds timeout = kDaemonCallLimit;
};

// The slug the project of `cwd` is registered under at the daemon, asked by
// its main repository: a second checkout named like the first holds another
// slug than its folder's. The folder's own slug (computeSlug) when no daemon
// answers or the daemon does not know the project.
Result<std::string> projectSlug(const std::string& cwd, const DaemonCallEnv& client = {});

// POST /api/<slug>/review-ack {"kind","taskId"}: the command for a delivered
// board action ran. Nothing is sent without a task.
void defaultPostActionAck(const std::string& taskID, net::ActionKind kind,
                          const DaemonCallEnv& client = {});

// GET /api/<slug>/orchestrator: the pane the daemon knows for the project, or
// an empty host when it knows none or cannot be asked. Never half a pane: an
// answer with only one of kind and handle counts as none.
core::OrchestratorHost lookupOrchestrator(const DaemonCallEnv& client = {});

// POST /api/<slug>/claim-list with the list id recorded for the task.
void claimListForTask(const std::string& taskID, const DaemonCallEnv& client = {});

// The claim-list POST itself; a status other than 200 gives "claim %d".
Result<> postClaimList(const std::string& slug, const std::string& listID,
                       const DaemonCallEnv& client = {});

// Claims, for the current project, the list of every task record under
// <home>/.orvane/tasks that names one and whose worktree belongs to this
// project's repository (each list once). Failures are ignored.
// `slug`: the project's slug at the daemon, `mainRepo` its repository; empty:
// those of the current directory.
void reclaimListClaims(const DaemonCallEnv& client = {}, const std::string& slug = "",
                       const std::string& mainRepo = "");

}  // namespace orvane::cli
