// The board server: every project registered with the daemon under a
// URL-safe slug, the routes of the board page, its assets, pasted images and
// the JSON API, the live event streams and the action queue. It binds no
// socket: the daemon mounts handler() on its HTTP server.
//
// Threading: every request runs on its own thread. Locks, in the order they
// may nest: a project's reviewMu, then the server's mu (read) or the queue's
// mutex; the server's mu is never held while a project's review, queue or
// hub lock is awaited. Watchers are stopped only after mu is released,
// because their change callback takes mu for reading.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/debuglog.h"
#include "base/error.h"
#include "core/orchestrator.h"
#include "server/backlog_cache.h"
#include "core/project.h"
#include "server/board_fs.h"
#include "server/http.h"
#include "server/queue.h"
#include "server/sse.h"
#include "server/watcher.h"

namespace orvane::server {

struct ServerDeps {
  Logger logger;                                   // empty: discard
  const FileTree* boardFS = nullptr;               // empty: the compiled-in board
  std::chrono::milliseconds heartbeatInterval{0};  // 15 s when zero
  std::chrono::milliseconds shutdownTimeout{0};    // 2 s when zero
  // Queue timings; zero takes 30 s, 120 s and 5 s. Tests shorten them.
  std::chrono::milliseconds leaseTimeout{0};
  std::chrono::milliseconds reviewAckTimeout{0};
  std::chrono::milliseconds routerAliveWindow{0};
  // Where pasted images live; empty: ~/.orvane/images.
  std::string imagesDir;
  WatcherOptions watcher;
};

struct ProjectScope {
  std::string slug;  // empty: derived from cwd
  std::string cwd;
  std::string mainRepo;
  std::shared_ptr<core::Project> core;
  core::OrchestratorHost orchestrator;
};

// One registered project. Held by shared pointer: a request in flight keeps
// its project alive after it is unregistered.
struct ProjectState {
  ProjectScope scope;
  SseHub hub;
  ActionQueue queue;
  BacklogCache backlog;
  std::unique_ptr<Watcher> watcher;

  mutable std::shared_mutex orchMu;
  core::OrchestratorHost orch;

  mutable std::shared_mutex routerMu;
  Clock::time_point routerLastSeen{};  // epoch: never
  int heldPolls = 0;                   // long-polls of GET actions being held

  // The last snapshot built, shared by everyone who asks for the same one.
  std::mutex snapshotMu;
  struct {
    std::shared_ptr<const ParsedBacklog> parsed;
    std::string branch;
    bool canDispatch = false;
    std::shared_ptr<const std::string> json;
  } lastSnapshot;

  std::mutex reviewMu;
  std::map<std::string, std::string> lastSeenStatus;
  std::map<std::string, bool> reviewDelivered;

  [[nodiscard]] core::OrchestratorHost orchestrator() const;
};

class Server {
 public:
  // Error: "locate embedded board: board/dist is missing from this build"
  // when no tree is given and none was compiled in.
  static Result<std::unique_ptr<Server>> create(ServerDeps deps = {});
  ~Server();

  // Errors: "RegisterProject: Cwd is required", "... Core is required",
  // "RegisterProject: slug %q is reserved", "... slug %q already registered".
  // A given slug held by another repository (two checkouts named alike)
  // never takes that project over: the newcomer gets the slug with the first
  // free "-N" suffix, or the suffixed slug it already holds.
  Result<std::string> registerProject(ProjectScope scope);
  // The slug under which the repository `mainRepo` holds `wanted` or one of
  // its "-N" forms; none when it holds neither.
  [[nodiscard]] std::optional<std::string> slugOfRepo(const std::string& wanted,
                                                      const std::string& mainRepo) const;
  // The slug under which the repository `mainRepo` is registered: `preferred`
  // or one of its "-N" forms when it holds one, else the first such slug by
  // name; none when the repository is not registered.
  [[nodiscard]] std::optional<std::string> slugForRepo(const std::string& mainRepo,
                                                       const std::string& preferred) const;
  // Whether this call removed the project (exactly one of two racing calls).
  bool unregisterProject(const std::string& slug);
  [[nodiscard]] bool hasProject(const std::string& slug) const;
  Result<> setOrchestrator(const std::string& slug, const std::string& kind,
                           const std::string& handle, const std::string& chat = {});
  Result<> claimList(const std::string& slug, const std::string& listID);
  // Pushes a fresh snapshot to the project's streams and runs the review
  // detection.
  void notify(const std::string& slug);
  void handleExtra(const std::string& path, Handler handler);
  // Removes a route added by handleExtra; a request that has already
  // looked it up still runs it.
  void removeExtra(const std::string& path);
  // The guard, CORS and request-log layers around the routes.
  [[nodiscard]] Handler handler();
  // The debug log the server writes to (empty: none), for the HTTP layer
  // that carries it.
  [[nodiscard]] const Logger& logger() const { return deps_.logger; }
  // Ends every event stream and stops every watcher.
  void close();

  // --- for the route handlers
  std::shared_ptr<ProjectState> project(const std::string& key) const;
  std::vector<std::string> projectSlugs() const;
  bool isListOwnedByProject(const ProjectState& state, const std::string& listID) const;
  void markRouterSeen(ProjectState& state) const;
  bool routerAlive(const ProjectState& state) const;
  bool canDispatch(const ProjectState& state) const;
  Result<std::shared_ptr<const std::string>> buildTasksJSON(ProjectState& state) const;
  // The branch checked out where the backlog lives; "" when unknown.
  std::string branchOf(ProjectState& state, const ParsedBacklog& parsed) const;
  void enqueuePendingReviews(ProjectState& state);
  [[nodiscard]] const ServerDeps& deps() const { return deps_; }
  void serveHTTP(ResponseWriter& w, Request& r);

 private:
  explicit Server(ServerDeps deps);
  void handleAPI(ResponseWriter& w, Request& r, const std::string& key,
                 const std::string& endpoint);
  void handleRoot(ResponseWriter& w);
  void handleProjects(ResponseWriter& w, Request& r);
  void handleBoard(ResponseWriter& w, const std::string& key);
  void handleAsset(ResponseWriter& w, Request& r);
  void handleImage(ResponseWriter& w, const std::string& rest);
  void log(std::string_view message) const;
  std::optional<std::string> slugOfRepoLocked(const std::string& wanted,
                                              const std::string& mainRepo) const;

  ServerDeps deps_;
  const FileTree* boardFS_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ProjectState>> projects_;
  std::map<std::string, std::string> listAliases_;
  mutable std::shared_mutex extraMu_;
  std::map<std::string, Handler> extras_;
};

// The reply conventions of the API: a JSON value (objects with sorted keys),
// "Content-Type: application/json", no trailing newline.
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);
// writeJSON for values encoded already: "Content-Type: application/json",
// the status, the bytes.
void writeJSONBytes(ResponseWriter& w, int status, std::string_view json);

// 409 with the no-orchestrator error and hint unless the project has an
// orchestrator and a live router.
bool requireOrchestrator(const Server& s, ResponseWriter& w, const ProjectState& state);

}  // namespace orvane::server
