/*
 * Implements the best-effort daemon calls. Each call takes the working directory from the
 * DaemonCallEnv and turns it into the slug the daemon knows the project by (projectSlug). It then
 * builds a loopback DaemonClient for that slug with the env's port and timeout, sends one request,
 * and either logs a failure as one line or drops it. postClaimList returns its error instead, and
 * reclaimListClaims calls it for each distinct list among this project's task records. Every input
 * comes from the env's functions at call time, so tests swap them without global state.
 */
#include "cli/daemon_calls.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "cli/project.h"
#include "core/meta.h"
#include "net/daemon_client.h"

namespace orvane::cli {
namespace {

// An env whose log is empty drops the message, so the call stays silent.
void logf(const DaemonCallEnv& client, const std::string& message) {
  if (client.log) client.log(message);
}

// port() is called anew for every client, so an env may answer a different port on each call; the
// stalling-server test relies on this.
net::DaemonClient daemonFor(const DaemonCallEnv& client, const std::string& slug) {
  return net::DaemonClient(net::DaemonClient::projectUrl(client.port(), slug),
                           net::loopbackTransport(), client.timeout);
}

// A task id names a directory under tasks/: no separators, no dot entries.
bool isPlainName(const std::string& id) {
  // "../k3x9q2" and "" are examples that fail, so an id cannot point outside the tasks directory.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

}  // namespace

Result<std::string> workingDir() {
  // getcwd writes into a PATH_MAX buffer. On failure errno is wrapped only with "getwd": ENOENT
  // gives "getwd: no such file or directory".
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(errors::lastErrno().wrap("getwd"));
  return std::string(buf);
}

Logger homeDebugLogger() {
  auto home = paths::home();
  return home ? newDebugLogger(*home) : Logger{};
}

Result<std::string> projectSlug(const std::string& cwd, const DaemonCallEnv& client) {
  // A directory whose slug cannot be computed fails here, before any daemon is asked.
  auto name = computeSlug(cwd);
  if (!name) return fail(name.error());
  auto mainRepo = resolveMainRepo(cwd);
  // Without a main repository there is nothing to ask the daemon by, so the folder's slug stands.
  if (!mainRepo) return name;
  // A daemon that cannot say leaves the folder's slug: the call made with it
  // reports the trouble, once.
  auto held =
      net::projectSlugAt(client.port(), *mainRepo, *name, net::loopbackTransport(), client.timeout);
  // A failed request and an answer without a slug both fall back to the folder's slug. The tests
  // cover a JSON 404, a plain-text 404, and a 200 lacking the field.
  if (!held || !*held) return name;
  return **held;
}

void defaultPostActionAck(const std::string& taskID, net::ActionKind kind,
                          const DaemonCallEnv& client) {
  // This returns before port or cwd is touched, so an empty task id sends and logs nothing.
  if (taskID.empty()) return;
  // Every log line starts with this prefix, for example "action-ack approve k3x9q2: ".
  const std::string prefix = fmt::format("action-ack {} {}: ", net::actionKindName(kind), taskID);
  auto cwd = client.cwd();
  if (!cwd) return logf(client, prefix + "get cwd: " + cwd.error().message());
  auto slug = projectSlug(*cwd, client);
  if (!slug) {
    return logf(client,
                prefix + fmt::format("compute slug from {}: {}", *cwd, slug.error().message()));
  }
  auto daemon = daemonFor(client, *slug);
  // url is built only for the log messages; reviewAck addresses the request itself.
  const std::string url = daemon.url() + "/review-ack";
  auto response = daemon.reviewAck(kind, taskID);
  if (!response) {
    return logf(client, prefix + fmt::format("post {}: {}", url, response.error().message()));
  }
  // Any 2xx counts as delivered, so 204 logs nothing, while a 302 or a 400 each log one line.
  if (response->status < 200 || response->status > 299) {
    logf(client, prefix + fmt::format("post {} returned {}", url, response->status));
  }
}

core::OrchestratorHost lookupOrchestrator(const DaemonCallEnv& client) {
  // Each failure below logs exactly one line and returns an empty host, so callers only need to
  // test kind or handle.
  auto cwd = client.cwd();
  if (!cwd) {
    logf(client, "orchestrator lookup: resolve cwd: " + cwd.error().message());
    return {};
  }
  auto slug = projectSlug(*cwd, client);
  if (!slug) {
    logf(client,
         fmt::format("orchestrator lookup: compute slug for {}: {}", *cwd, slug.error().message()));
    return {};
  }
  auto daemon = daemonFor(client, *slug);
  const std::string url = daemon.url() + "/orchestrator";
  auto response = daemon.orchestrator();
  if (!response) {
    logf(client, fmt::format("orchestrator lookup: GET {}: {} (is the daemon running?)", url,
                             response.error().message()));
    return {};
  }
  if (response->status != 200) {
    logf(client, fmt::format("orchestrator lookup: GET {} returned {}", url, response->status));
    return {};
  }
  // value holds the decoded pane or the decode error, apart from the HTTP status checked above.
  const auto& pane = response->value;
  if (!pane) {
    logf(client, fmt::format("orchestrator lookup: decode response from {}: {}", url,
                             pane.error().message()));
    return {};
  }
  if (pane->kind.empty() || pane->handle.empty()) {
    // Half a pane would make the dispatch fail; treat it as none.
    logf(client, "orchestrator lookup: daemon has no orchestrator registered for slug " + *slug);
    return {};
  }
  return core::OrchestratorHost{.kind = pane->kind, .handle = pane->handle};
}

void claimListForTask(const std::string& taskID, const DaemonCallEnv& client) {
  auto home = client.home();
  if (!home) return;
  // listID stays empty and why explains the cause unless the record yields an id. Ids that are not
  // plain names skip the lookup entirely.
  std::string listID;
  std::string why = "none recorded";
  if (!isPlainName(taskID)) {
    why = "not a task id";
  } else if (auto id = core::resolveListIDByTask(*home, taskID); !id) {
    why = id.error().message();
  } else {
    listID = *id;
  }
  // A missing record and a record without a list both arrive here with why still "none recorded".
  if (listID.empty()) {
    return logf(client, fmt::format("claim list: no list id for task {}: {}", taskID, why));
  }
  auto cwd = client.cwd();
  // A cwd failure returns without a log line, unlike the other steps.
  if (!cwd) return;
  auto slug = projectSlug(*cwd, client);
  if (!slug) return logf(client, "claim list: compute slug: " + slug.error().message());
  auto daemon = daemonFor(client, *slug);
  const std::string url = daemon.url() + "/claim-list";
  auto response = daemon.claimList(listID);
  if (!response) {
    return logf(client, fmt::format("claim list: POST {}: {} (is the daemon running?)", url,
                                    response.error().message()));
  }
  // Only 200 counts. A 409, for instance, is logged after the request was made.
  if (response->status != 200) {
    logf(client, fmt::format("claim list: {} returned {}", url, response->status));
  }
}

Result<> postClaimList(const std::string& slug, const std::string& listID,
                       const DaemonCallEnv& client) {
  auto response = daemonFor(client, slug).claimList(listID);
  if (!response) return fail(response.error());
  // Unlike the other calls this returns its error. A transport failure passes through as it is,
  // and any status but 200 becomes "claim <status>", 201 included.
  if (response->status != 200) return fail(fmt::format("claim {}", response->status));
  return {};
}

namespace {

// Whether `worktreePath` is a worktree of the repository whose canonical
// .git/worktrees is `worktreesDir`: its .git file names a directory there.
bool isWorktreeOf(const std::string& worktreePath, const std::filesystem::path& worktreesDir) {
  // A worktree's .git is a file holding "gitdir: <path>". An unreadable file, or text without that
  // prefix, gives false.
  auto text = files::readFile(files::joinPath(worktreePath, ".git"));
  if (!text) return false;
  std::string_view line = trimSpace(*text);
  if (!line.starts_with("gitdir:")) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  // substr(7) skips "gitdir:". weakly_canonical resolves symlinks the same way as the caller's
  // worktreesDir, so <repo>/.git/worktrees/wt-t1 has exactly worktreesDir as its parent.
  fs::path gitdir = fs::weakly_canonical(fs::path(std::string(trimSpace(line.substr(7)))), ec);
  return !ec && gitdir.parent_path() == worktreesDir;
}

}  // namespace

void reclaimListClaims(const DaemonCallEnv& client, const std::string& slugAtDaemon,
                       const std::string& mainRepoOfSlug) {
  // Silent throughout: every failure returns or skips without logging.
  auto home = client.home();
  if (!home) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(files::joinPath(paths::orvaneDirOf(*home), "tasks"), ec);
  if (ec) return;
  std::vector<std::string> ids;
  // The loop ends at the first iteration error as well as at the end. Entries whose type cannot be
  // read count as non-directories, so stray files are skipped.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    if (it->is_directory(statError)) ids.push_back(it->path().filename().string());
  }
  auto cwd = client.cwd();
  if (!cwd) return;
  // An empty argument falls back to the current directory's value; a non-empty one is used as
  // given.
  Result<std::string> slug = slugAtDaemon;
  if (slug->empty()) slug = projectSlug(*cwd, client);
  if (!slug || slug->empty()) return;
  Result<std::string> mainRepo = mainRepoOfSlug;
  if (mainRepo->empty()) mainRepo = resolveMainRepo(*cwd);
  if (!mainRepo) return;
  std::error_code canonError;
  const auto worktreesDir = std::filesystem::weakly_canonical(
      std::filesystem::path(*mainRepo) / ".git" / "worktrees", canonError);
  if (canonError) return;
  // Sorting makes claims go out in task-id order, so t1's list is posted before t2's.
  std::sort(ids.begin(), ids.end());
  // A list is recorded before its post, so a list refused once, say with 409, is not posted again
  // for its other tasks. postClaimList's results are dropped.
  std::set<std::string> claimed;
  for (const auto& id : ids) {
    auto meta = core::readTaskMeta(*home, id);
    // Records that fail to read, are absent or name no list are skipped.
    if (!meta || !*meta || (*meta)->listID.empty()) continue;
    // Every project's records sit side by side: claiming another project's
    // list would silence its review notices.
    if (!isWorktreeOf((*meta)->worktreePath, worktreesDir)) continue;
    // Claims are per list: one request for all the tasks of a list.
    if (!claimed.insert((*meta)->listID).second) continue;
    (void)postClaimList(*slug, (*meta)->listID, client);
  }
}

}  // namespace orvane::cli
