#include "server/backlog_cache.h"

#include <sys/stat.h>
#include <time.h>

#include "backlog/parser.h"
#include "base/files.h"
#include "base/paths.h"
#include "git/git.h"
#include "git/worktree.h"
#include "net/wire_snapshot.h"

namespace orvane::server {
namespace {

// Coarse file timestamps lag the clock by up to a tick; a file modified
// within this margin before it was read might be modified again without a
// visible change of its timestamp.
constexpr int64_t kRacyNanos = 50'000'000;

int64_t nanos(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t realtimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return nanos(ts);
}

// The model as the wire carries it.
net::Snapshot toWire(const backlog::TaskFile& file, const std::string& filename) {
  net::Snapshot out{.completedCount = file.completedCount,
                    .totalCount = file.totalCount,
                    .runner = file.runner,
                    .filename = filename};
  out.lists.reserve(file.lists.size());
  for (const auto& list : file.lists) {
    net::List& l = out.lists.emplace_back(
        net::List{.id = list.id, .name = list.name, .instructions = list.instructions});
    l.tasks.reserve(list.tasks.size());
    for (const auto& t : list.tasks) {
      l.tasks.push_back({.id = t.id,
                         .title = t.title,
                         .description = t.description,
                         .status = std::string(backlog::toString(t.status)),
                         .list = t.list,
                         .priority = std::string(backlog::toString(t.priority)),
                         .commitHash = t.commitHash,
                         .agent = t.agent,
                         .branch = t.branch,
                         .tags = t.tags,
                         .rawLine = t.rawLine,
                         .lineNumber = t.lineNumber});
    }
  }
  for (const auto& a : file.agents) {
    out.agents.push_back({.id = a.id, .label = a.label, .command = a.command});
  }
  return out;
}

}  // namespace

std::pair<BacklogCache::Identity, BacklogCache::Identity::State> BacklogCache::Identity::of(
    std::string path, int64_t readAt) {
  Identity id{.path = std::move(path)};
  struct stat st {};
  if (::stat(id.path.c_str(), &st) != 0) return {std::move(id), State::Missing};
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = nanos(st.st_mtim);
  id.ctime = nanos(st.st_ctim);
  const bool settled = readAt - std::max(id.mtime, id.ctime) > kRacyNanos;
  return {std::move(id), settled ? State::Settled : State::Changing};
}

Result<std::shared_ptr<const ParsedBacklog>> BacklogCache::load(const std::string& mainRepo) {
  const std::string path = paths::resolveTasksPath(mainRepo);
  auto [id, state] = Identity::of(path, realtimeNow());
  const bool cacheable = state == Identity::State::Settled;
  {
    std::lock_guard lock(mu_);
    if (cacheable && value_ && key_ == id) return value_;
  }
  auto file = backlog::parseTasks(path);
  if (!file) return fail(file.error());
  auto parsed = std::make_shared<ParsedBacklog>();
  parsed->path = path;
  parsed->filename = files::baseName(path);
  parsed->head = net::encodeSnapshotHead(toWire(*file, parsed->filename));
  parsed->file = std::move(*file);
  std::lock_guard lock(mu_);
  if (cacheable) {
    key_ = id;
    value_ = parsed;
  } else {
    value_.reset();
  }
  return std::shared_ptr<const ParsedBacklog>(std::move(parsed));
}

std::pair<std::vector<BacklogCache::Identity>, bool> BacklogCache::refsKey(
    const std::string& mainRepo, std::initializer_list<const char*> rels) {
  const std::string git = files::joinPath(mainRepo, ".git");
  const int64_t readAt = realtimeNow();
  std::vector<Identity> key;
  struct stat head {};
  bool cacheable = ::stat(files::joinPath(git, "HEAD").c_str(), &head) == 0;
  for (const char* rel : rels) {
    auto [id, state] = Identity::of(files::joinPath(git, rel), readAt);
    // A missing ref is a state like any other; a changing one is not.
    cacheable = cacheable && state != Identity::State::Changing;
    key.push_back(std::move(id));
  }
  return {std::move(key), cacheable};
}

std::string BacklogCache::branch(const std::string& mainRepo) {
  // The answer depends on HEAD and, for a branch without commits yet, on
  // whether its ref exists: the first commit creates refs/heads/<name> (or
  // packed-refs) and leaves HEAD itself untouched.
  auto [key, cacheable] = refsKey(mainRepo, {"HEAD", "refs/heads", "packed-refs"});
  {
    std::lock_guard lock(mu_);
    if (cacheable && haveBranch_ && headKey_ == key) return branch_;
  }
  auto name = git::getCurrentBranch(mainRepo);
  std::lock_guard lock(mu_);
  haveBranch_ = cacheable;
  headKey_ = std::move(key);
  branch_ = name.value_or("");
  return branch_;
}

std::shared_ptr<const std::map<std::string, std::string>> BacklogCache::taskBranches(
    const std::string& mainRepo) {
  // Creating or deleting task/<id>-<slug> changes refs/heads/task (or, for
  // the first one, refs/heads); packing or deleting a packed one rewrites
  // packed-refs.
  auto [key, cacheable] = refsKey(mainRepo, {"refs/heads", "refs/heads/task", "packed-refs"});
  {
    std::lock_guard lock(mu_);
    if (cacheable && taskBranches_ && taskBranchesKey_ == key) return taskBranches_;
  }
  auto index = std::make_shared<const std::map<std::string, std::string>>(
      git::indexBranchesByTaskID(mainRepo));
  std::lock_guard lock(mu_);
  taskBranchesKey_ = std::move(key);
  if (cacheable) {
    taskBranches_ = index;
  } else {
    taskBranches_.reset();
  }
  return index;
}

}  // namespace orvane::server
