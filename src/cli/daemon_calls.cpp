#include "cli/daemon_calls.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "cli/project.h"
#include "core/meta.h"
#include "server/http_client.h"

namespace orvane::cli {
namespace {

using nlohmann::ordered_json;

void logf(const DaemonClient& client, const std::string& message) {
  if (client.log) client.log(message);
}

std::string apiUrl(const DaemonClient& client, const std::string& slug, std::string_view endpoint) {
  return fmt::format("http://127.0.0.1:{}/api/{}/{}", client.port(),
                     server::escapePathSegment(slug), endpoint);
}

// JSON text of the request bodies; invalid UTF-8 in an argument becomes
// U+FFFD instead of an exception.
std::string jsonText(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The decoder's text without the library's "[json.exception...] " tag.
std::string jsonError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (size_t close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
}

Result<core::OrchestratorHost> decodeOrchestrator(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(jsonError(e));
  }
  if (j.is_null()) return core::OrchestratorHost{};
  if (!j.is_object()) return fail(fmt::format("want a JSON object, got {}", j.type_name()));
  core::OrchestratorHost pane;
  for (auto [key, field] : {std::pair{"kind", &pane.kind}, std::pair{"handle", &pane.handle}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
    *field = it->get<std::string>();
  }
  return pane;
}

// A task id names a directory under tasks/: no separators, no dot entries.
bool isPlainName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

Result<server::HttpResponse> postJson(const DaemonClient& client, const std::string& url,
                                      const ordered_json& body) {
  return server::httpRequest("POST", url, jsonText(body), "application/json", client.timeout);
}

}  // namespace

Result<std::string> workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(errors::lastErrno().wrap("getwd"));
  return std::string(buf);
}

Logger homeDebugLogger() {
  auto home = paths::home();
  return home ? newDebugLogger(*home) : Logger{};
}

void defaultPostActionAck(const std::string& taskID, const std::string& kind,
                          const DaemonClient& client) {
  if (taskID.empty() || kind.empty()) return;
  const std::string prefix = fmt::format("action-ack {} {}: ", kind, taskID);
  auto cwd = client.cwd();
  if (!cwd) return logf(client, prefix + "get cwd: " + cwd.error().message());
  auto slug = computeSlug(*cwd);
  if (!slug) {
    return logf(client,
                prefix + fmt::format("compute slug from {}: {}", *cwd, slug.error().message()));
  }
  std::string url = apiUrl(client, *slug, "review-ack");
  auto request = server::newHttpRequest("POST", url, jsonText({{"kind", kind}, {"taskId", taskID}}),
                                        "application/json");
  if (!request) {
    return logf(client,
                prefix + fmt::format("build request {}: {}", url, request.error().message()));
  }
  auto response = server::sendHttpRequest(*request, client.timeout);
  if (!response) {
    return logf(client, prefix + fmt::format("post {}: {}", url, response.error().message()));
  }
  if (response->status < 200 || response->status > 299) {
    logf(client, prefix + fmt::format("post {} returned {}", url, response->status));
  }
}

core::OrchestratorHost lookupOrchestrator(const DaemonClient& client) {
  auto cwd = client.cwd();
  if (!cwd) {
    logf(client, "orchestrator lookup: resolve cwd: " + cwd.error().message());
    return {};
  }
  auto slug = computeSlug(*cwd);
  if (!slug) {
    logf(client,
         fmt::format("orchestrator lookup: compute slug for {}: {}", *cwd, slug.error().message()));
    return {};
  }
  std::string url = apiUrl(client, *slug, "orchestrator");
  auto request = server::newHttpRequest("GET", url);
  if (!request) {
    logf(client, "orchestrator lookup: build request: " + request.error().message());
    return {};
  }
  auto response = server::sendHttpRequest(*request, client.timeout);
  if (!response) {
    logf(client, fmt::format("orchestrator lookup: GET {}: {} (is the daemon running?)", url,
                             response.error().message()));
    return {};
  }
  if (response->status != 200) {
    logf(client, fmt::format("orchestrator lookup: GET {} returned {}", url, response->status));
    return {};
  }
  auto pane = decodeOrchestrator(response->body);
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
  return *pane;
}

void claimListForTask(const std::string& taskID, const DaemonClient& client) {
  auto home = client.home();
  if (!home) return;
  std::string listID;
  std::string why = "none recorded";
  if (!isPlainName(taskID)) {
    why = "not a task id";
  } else if (auto id = core::resolveListIDByTask(*home, taskID); !id) {
    why = id.error().message();
  } else {
    listID = *id;
  }
  if (listID.empty()) {
    return logf(client, fmt::format("claim list: no list id for task {}: {}", taskID, why));
  }
  auto cwd = client.cwd();
  if (!cwd) return;
  auto slug = computeSlug(*cwd);
  if (!slug) return logf(client, "claim list: compute slug: " + slug.error().message());
  std::string url = apiUrl(client, *slug, "claim-list");
  auto response = postJson(client, url, {{"listId", listID}});
  if (!response) {
    return logf(client, fmt::format("claim list: POST {}: {} (is the daemon running?)", url,
                                    response.error().message()));
  }
  if (response->status != 200) {
    logf(client, fmt::format("claim list: {} returned {}", url, response->status));
  }
}

Result<> postClaimList(const std::string& slug, const std::string& listID,
                       const DaemonClient& client) {
  auto response = postJson(client, apiUrl(client, slug, "claim-list"), {{"listId", listID}});
  if (!response) return fail(response.error());
  if (response->status != 200) return fail(fmt::format("claim {}", response->status));
  return {};
}

namespace {

// Whether `worktreePath` is a worktree of the repository whose canonical
// .git/worktrees is `worktreesDir`: its .git file names a directory there.
bool isWorktreeOf(const std::string& worktreePath, const std::filesystem::path& worktreesDir) {
  auto text = files::readFile(files::joinPath(worktreePath, ".git"));
  if (!text) return false;
  std::string_view line = trimSpace(*text);
  if (!line.starts_with("gitdir:")) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path gitdir = fs::weakly_canonical(fs::path(std::string(trimSpace(line.substr(7)))), ec);
  return !ec && gitdir.parent_path() == worktreesDir;
}

}  // namespace

void reclaimListClaims(const DaemonClient& client, const std::string& slugAtDaemon,
                       const std::string& mainRepoOfSlug) {
  auto home = client.home();
  if (!home) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(files::joinPath(paths::orvaneDirOf(*home), "tasks"), ec);
  if (ec) return;
  std::vector<std::string> ids;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    if (it->is_directory(statError)) ids.push_back(it->path().filename().string());
  }
  auto cwd = client.cwd();
  if (!cwd) return;
  Result<std::string> slug = slugAtDaemon;
  if (slug->empty()) slug = computeSlug(*cwd);
  if (!slug || slug->empty()) return;
  Result<std::string> mainRepo = mainRepoOfSlug;
  if (mainRepo->empty()) mainRepo = resolveMainRepo(*cwd);
  if (!mainRepo) return;
  std::error_code canonError;
  const auto worktreesDir = std::filesystem::weakly_canonical(
      std::filesystem::path(*mainRepo) / ".git" / "worktrees", canonError);
  if (canonError) return;
  std::sort(ids.begin(), ids.end());
  std::set<std::string> claimed;
  for (const auto& id : ids) {
    auto meta = core::readTaskMeta(*home, id);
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
