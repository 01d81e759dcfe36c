/*
 * Holds the registered projects in projects_, keyed by slug, and maps claimed list ids to slugs in
 * listAliases_, both guarded by mu_. Each ProjectState has its own locks for its orchestrator,
 * router liveness and cached snapshot. Registration picks a slug and starts a watcher whose
 * callback calls notify. notify rebuilds the tasks snapshot, broadcasts it to the project's hub,
 * then runs review detection. unregisterProject and close stop the watcher and close the hub and
 * queue outside mu_. The file also has the JSON response helpers the API handlers share.
 */
#include "server/server.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "core/errors.h"
#include "net/json_out.h"
#include "net/wire_snapshot.h"
#include "server/middleware.h"

namespace orvane::server {
namespace {

// registerProject refuses these names, even when given explicitly.
constexpr std::string_view kReservedSlugs[] = {"api", "assets"};

// The last path element of `cwd`, made URL-safe.
std::string deriveSlug(const std::string& cwd) {
  std::string_view base = cwd;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base.remove_prefix(slash + 1);
  }
  return urlSafeSlug(base);
}

bool isReserved(std::string_view slug) {
  return std::find(std::begin(kReservedSlugs), std::end(kReservedSlugs), slug) !=
         std::end(kReservedSlugs);
}

}  // namespace

// Returns a copy taken under the shared lock, so callers never read orch while setOrchestrator
// writes it.
core::OrchestratorHost ProjectState::orchestrator() const {
  std::shared_lock lock(orchMu);
  return orch;
}

Result<std::unique_ptr<Server>> Server::create(ServerDeps deps) {
  // Fails only when no board tree was injected and none is embedded in the build.
  if (!deps.boardFS && embeddedBoard().empty()) {
    return fail("locate embedded board: board/dist is missing from this build");
  }
  return std::unique_ptr<Server>(new Server(std::move(deps)));
}

Server::Server(ServerDeps deps) : deps_(std::move(deps)) {
  using namespace std::chrono_literals;
  // Zero means unset. The lease and review-ack timeouts are also replaced when negative; the other
  // durations only when exactly zero.
  if (deps_.heartbeatInterval.count() == 0) deps_.heartbeatInterval = 15s;
  if (deps_.shutdownTimeout.count() == 0) deps_.shutdownTimeout = 2s;
  if (deps_.leaseTimeout.count() <= 0) deps_.leaseTimeout = 30s;
  if (deps_.reviewAckTimeout.count() <= 0) deps_.reviewAckTimeout = 120s;
  if (deps_.routerAliveWindow.count() == 0) deps_.routerAliveWindow = 5s;
  // Stays empty if the orvane directory cannot be resolved, and handleImage then answers 404.
  if (deps_.imagesDir.empty()) {
    if (auto dir = paths::orvaneDir()) deps_.imagesDir = *dir + "/images";
  }
  boardFS_ = deps_.boardFS ? deps_.boardFS : &embeddedBoard();
}

Server::~Server() { close(); }

void Server::log(std::string_view message) const {
  if (deps_.logger) deps_.logger(message);
}

Result<std::string> Server::registerProject(ProjectScope scope) {
  if (scope.cwd.empty()) return fail("RegisterProject: Cwd is required");
  if (!scope.core) return fail("RegisterProject: Core is required");

  std::unique_lock lock(mu_);
  const bool given = !scope.slug.empty();
  std::string slug = given ? scope.slug : deriveSlug(scope.cwd);
  if (isReserved(slug))
    return fail(fmt::format("RegisterProject: slug {} is reserved", quote(slug)));
  // An explicit slug already held by the same repository, itself or as a numbered variant, is an
  // error naming the held slug. A clash with another repository instead falls through to
  // numbering.
  if (given) {
    if (auto held = slugOfRepoLocked(slug, scope.mainRepo)) {
      return fail(fmt::format("RegisterProject: slug {} already registered", quote(*held)));
    }
  }
  // Trace: "web" held by another repository tries "web-2", then "web-3", and so on until a free
  // name is found.
  if (projects_.contains(slug)) {
    for (int n = 2;; ++n) {
      std::string candidate = fmt::format("{}-{}", slug, n);
      if (!projects_.contains(candidate)) {
        slug = std::move(candidate);
        break;
      }
    }
  }
  auto state = std::make_shared<ProjectState>();
  scope.slug = slug;
  state->scope = std::move(scope);
  state->orch = state->scope.orchestrator;
  // Registering with an orchestrator counts as seeing the router, so canDispatch holds for
  // routerAliveWindow.
  if (!state->orch.empty()) markRouterSeen(*state);
  projects_[slug] = state;

  const std::string mainRepo = state->scope.mainRepo;
  // Holds only a weak_ptr, so the watcher does not keep an unregistered project alive; it then
  // reports empty stats. A backlog that fails to load counts as one error.
  auto parse = [weak = std::weak_ptr<ProjectState>(state)](const std::string&) {
    ParseStats stats;
    auto st = weak.lock();
    if (!st) return stats;
    auto parsed = st->backlog.load(st->scope.core->deps().mainRepo);
    if (!parsed) {
      stats.errors = 1;
      return stats;
    }
    for (const auto& list : (*parsed)->file.lists)
      stats.tasks += static_cast<int>(list.tasks.size());
    return stats;
  };
  auto watcher = Watcher::start(
      mainRepo, slug, [this, slug] { notify(slug); }, parse, deps_.logger, deps_.watcher);
  // A watcher that fails to start is only logged; the project is still registered, without change
  // notifications.
  if (watcher) {
    state->watcher = std::move(*watcher);
  } else {
    log(fmt::format("watcher {}: {}", slug, watcher.error().message()));
  }
  return slug;
}

// Caller must hold mu_. Matches `wanted` itself or `wanted-N` for the same repository, where N is
// decimal with no leading zero: "web-2" matches, "web-02" and "web-x" do not.
std::optional<std::string> Server::slugOfRepoLocked(const std::string& wanted,
                                                    const std::string& mainRepo) const {
  auto holds = [&](const std::string& slug) {
    auto it = projects_.find(slug);
    return it != projects_.end() && it->second->scope.mainRepo == mainRepo;
  };
  if (holds(wanted)) return wanted;
  const std::string prefix = wanted + "-";
  for (const auto& [slug, state] : projects_) {
    if (!slug.starts_with(prefix) || state->scope.mainRepo != mainRepo) continue;
    std::string_view n = std::string_view(slug).substr(prefix.size());
    if (!n.empty() && n.front() != '0' &&
        std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return slug;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Server::slugOfRepo(const std::string& wanted,
                                              const std::string& mainRepo) const {
  std::shared_lock lock(mu_);
  return slugOfRepoLocked(wanted, mainRepo);
}

std::optional<std::string> Server::slugForRepo(const std::string& mainRepo,
                                               const std::string& preferred) const {
  std::shared_lock lock(mu_);
  // Prefers the given slug or its numbered variants; otherwise returns the first slug found for
  // the repository.
  if (auto held = slugOfRepoLocked(preferred, mainRepo)) return held;
  for (const auto& [slug, state] : projects_) {
    if (state->scope.mainRepo == mainRepo) return slug;
  }
  return std::nullopt;
}

bool Server::unregisterProject(const std::string& slug) {
  std::shared_ptr<ProjectState> state;
  {
    std::unique_lock lock(mu_);
    auto it = projects_.find(slug);
    if (it == projects_.end()) return false;
    // Removed under mu_, together with any list aliases pointing at it. The watcher, hub and queue
    // are shut down after the lock is released.
    state = std::move(it->second);
    projects_.erase(it);
    std::erase_if(listAliases_, [&](const auto& alias) { return alias.second == slug; });
  }
  if (state->watcher) state->watcher->stop();
  state->hub.closeAll();
  state->queue.close();
  return true;
}

bool Server::hasProject(const std::string& slug) const {
  std::shared_lock lock(mu_);
  return projects_.contains(slug);
}

Result<> Server::setOrchestrator(const std::string& slug, const std::string& kind,
                                 const std::string& handle, const std::string& chat) {
  // An empty kind or handle returns success and changes nothing.
  if (kind.empty() || handle.empty()) return {};
  std::shared_ptr<ProjectState> state;
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(slug);
    if (it == projects_.end()) {
      return fail(fmt::format("set orchestrator: slug {} is not registered", quote(slug)));
    }
    state = it->second;
  }
  {
    std::unique_lock lock(state->orchMu);
    state->orch = {kind, handle, chat};
  }
  // Setting an orchestrator also counts as seeing the router.
  markRouterSeen(*state);
  return {};
}

Result<> Server::claimList(const std::string& slug, const std::string& listID) {
  if (listID.empty()) return fail("claim list: listID is required");
  std::unique_lock lock(mu_);
  if (!projects_.contains(slug)) {
    return fail(fmt::format("claim list: slug {} is not registered", quote(slug)));
  }
  // Overwrites any earlier claim of the same list by another project.
  listAliases_[listID] = slug;
  return {};
}

void Server::handleExtra(const std::string& path, Handler handler) {
  std::unique_lock lock(extraMu_);
  extras_[path] = std::move(handler);
}

void Server::removeExtra(const std::string& path) {
  std::unique_lock lock(extraMu_);
  extras_.erase(path);
}

Handler Server::handler() {
  Handler routes = [this](ResponseWriter& w, Request& r) { serveHTTP(w, r); };
  // The local guard is the outermost wrapper, then CORS, then the request log, then the routes.
  return applyLocalGuard(deps_.logger, applyCORS(applyRequestLog(deps_.logger, std::move(routes))));
}

// Shuts every project down but leaves them registered; the states are copied first so the shutdown
// runs without mu_.
void Server::close() {
  std::vector<std::shared_ptr<ProjectState>> states;
  {
    std::shared_lock lock(mu_);
    for (const auto& [slug, state] : projects_) states.push_back(state);
  }
  for (const auto& state : states) {
    if (state->watcher) state->watcher->stop();
    state->hub.closeAll();
    state->queue.close();
  }
}

// An exact slug wins over a list alias. An alias whose project is gone yields nullptr.
std::shared_ptr<ProjectState> Server::project(const std::string& key) const {
  std::shared_lock lock(mu_);
  if (auto it = projects_.find(key); it != projects_.end()) return it->second;
  if (auto alias = listAliases_.find(key); alias != listAliases_.end()) {
    if (auto it = projects_.find(alias->second); it != projects_.end()) return it->second;
  }
  return nullptr;
}

std::vector<std::string> Server::projectSlugs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [slug, state] : projects_) out.push_back(slug);
  return out;
}

// Lists with an empty id, and lists nobody claimed, belong to every project; a claimed list
// belongs only to its claimer.
bool Server::isListOwnedByProject(const ProjectState& state, const std::string& listID) const {
  if (listID.empty()) return true;
  std::shared_lock lock(mu_);
  auto it = listAliases_.find(listID);
  return it == listAliases_.end() || it->second == state.scope.slug;
}

void Server::markRouterSeen(ProjectState& state) const {
  std::unique_lock lock(state.routerMu);
  state.routerLastSeen = Clock::now();
}

bool Server::routerAlive(const ProjectState& state) const {
  std::shared_lock lock(state.routerMu);
  // A held poll keeps the router alive regardless of time. The default time_point means the router
  // was never seen.
  if (state.heldPolls > 0) return true;
  if (state.routerLastSeen == Clock::time_point{}) return false;
  return Clock::now() - state.routerLastSeen < deps_.routerAliveWindow;
}

bool Server::canDispatch(const ProjectState& state) const {
  return !state.orchestrator().empty() && routerAlive(state);
}

std::string Server::branchOf(ProjectState& state, const ParsedBacklog& parsed) const {
  return state.backlog.branch(files::dirName(parsed.path));
}

// The encoded snapshot is cached per project and rebuilt only when the parsed backlog, branch or
// dispatchability differs from the last build. The shared_ptr lets concurrent streams share one
// string.
Result<std::shared_ptr<const std::string>> Server::buildTasksJSON(ProjectState& state) const {
  const std::string& mainRepo = state.scope.core->deps().mainRepo;
  auto parsed = state.backlog.load(mainRepo);
  if (!parsed) return fail(parsed.error());
  std::string branch = branchOf(state, **parsed);
  const bool dispatchable = canDispatch(state);
  // Streams opening together (a board reconnecting, a burst of tabs) share
  // one encoded snapshot instead of each holding a copy.
  std::lock_guard lock(state.snapshotMu);
  auto& last = state.lastSnapshot;
  if (!last.json || last.parsed != *parsed || last.branch != branch ||
      last.canDispatch != dispatchable) {
    last = {*parsed, branch, dispatchable,
            std::make_shared<const std::string>(
                net::finishSnapshot((*parsed)->head, branch, dispatchable))};
  }
  return last.json;
}

void Server::notify(const std::string& slug) {
  auto state = project(slug);
  if (!state) return;
  auto json = buildTasksJSON(*state);
  if (!json) {
    log(fmt::format("notify {}: {}", slug, json.error().message()));
    return;
  }
  // Broadcasts first, then runs review detection on the same change.
  state->hub.broadcastFrame("", std::move(*json));
  enqueuePendingReviews(*state);
}

void writeJSONBytes(ResponseWriter& w, int status, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(json);
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSONBytes(w, status, net::json::encode(value));
}

// Answers 409 with a hint when there is no orchestrator or the router is not alive; returns
// whether the caller may go on.
bool requireOrchestrator(const Server& s, ResponseWriter& w, const ProjectState& state) {
  if (s.canDispatch(state)) return true;
  writeJSON(w, 409,
            {{"ok", false},
             {"error", core::ErrNoOrchestrator.message()},
             {"hint", "open this project in a chat first — run /orvane-start"}});
  return false;
}

}  // namespace orvane::server
