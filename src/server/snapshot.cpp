/*
 * Builds the JSON snapshot of a project's backlog and caches its costly parts, keyed by the
 * identity of the files behind them. encodeSnapshotHead writes all lists, tasks, agents and counts
 * into an object it leaves open; finishSnapshot appends branch and canDispatch and closes it, so
 * one head serves every combination of those two. BacklogCache's load, branch and taskBranches
 * stat the files their answer depends on. Each returns its cached value when those identities
 * match and are settled; otherwise it recomputes, and keeps the result only if every file looked
 * settled. Identity::of counts a file as still changing when it was modified within 50 ms before
 * the read.
 */
#include "server/snapshot.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include "backlog/parser.h"
#include "base/files.h"
#include "base/paths.h"
#include "git/git.h"
#include "git/worktree.h"
#include "server/json_out.h"

namespace orvane::server {
namespace {

// Coarse file timestamps lag the clock by up to a tick; a file modified
// within this margin before it was read might be modified again without a
// visible change of its timestamp.
constexpr int64_t kRacyNanos = 50'000'000;

// Seconds times 1e9 plus nanoseconds: {2, 500} gives 2000000500. An int64_t holds about 292 years
// of nanoseconds from the epoch.
int64_t nanos(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Read from the realtime clock, the one file timestamps are taken from, so it can be subtracted
// from mtime and ctime directly.
int64_t realtimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return nanos(ts);
}

// Keys follow a fixed order. commitHash, agent and branch are left out when empty, while tags is
// always present, possibly as []. In the final format string "}}" yields the one literal brace
// that closes the task.
void appendTask(std::string& out, const backlog::Task& t) {
  using json::appendKey;
  using json::appendString;
  out += "{";
  appendKey(out, "id");
  appendString(out, t.id);
  out += ",\"title\":";
  appendString(out, t.title);
  out += ",\"description\":";
  appendString(out, t.description);
  out += ",\"status\":";
  appendString(out, backlog::toString(t.status));
  out += ",\"list\":";
  appendString(out, t.list);
  out += ",\"priority\":";
  appendString(out, backlog::toString(t.priority));
  if (!t.commitHash.empty()) {
    out += ",\"commitHash\":";
    appendString(out, t.commitHash);
  }
  if (!t.agent.empty()) {
    out += ",\"agent\":";
    appendString(out, t.agent);
  }
  if (!t.branch.empty()) {
    out += ",\"branch\":";
    appendString(out, t.branch);
  }
  out += ",\"tags\":[";
  for (size_t i = 0; i < t.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendString(out, t.tags[i]);
  }
  out += "],\"rawLine\":";
  appendString(out, t.rawLine);
  out += fmt::format(",\"lineNumber\":{}}}", t.lineNumber);
}

}  // namespace

std::string encodeSnapshotHead(const backlog::TaskFile& file, const std::string& filename) {
  using json::appendString;
  std::string out;
  // Only a size hint of 256 bytes per task; appending past it just grows the string.
  out.reserve(256 + file.totalCount * 256);
  out += "{\"lists\":[";
  for (size_t li = 0; li < file.lists.size(); ++li) {
    const auto& list = file.lists[li];
    if (li > 0) out.push_back(',');
    out.push_back('{');
    // A list without an id leaves out the key, so name comes first and no leading comma is needed.
    if (!list.id.empty()) {
      out += "\"id\":";
      appendString(out, list.id);
      out.push_back(',');
    }
    out += "\"name\":";
    appendString(out, list.name);
    if (!list.instructions.empty()) {
      out += ",\"instructions\":";
      appendString(out, list.instructions);
    }
    out += ",\"tasks\":[";
    for (size_t ti = 0; ti < list.tasks.size(); ++ti) {
      if (ti > 0) out.push_back(',');
      appendTask(out, list.tasks[ti]);
    }
    out += "]}";
  }
  out += "],\"agents\":[";
  for (size_t i = 0; i < file.agents.size(); ++i) {
    const auto& a = file.agents[i];
    if (i > 0) out.push_back(',');
    out += "{\"id\":";
    appendString(out, a.id);
    out += ",\"label\":";
    appendString(out, a.label);
    out += ",\"command\":";
    appendString(out, a.command);
    out.push_back('}');
  }
  out += fmt::format("],\"completedCount\":{},\"totalCount\":{}", file.completedCount,
                     file.totalCount);
  if (!file.runner.empty()) {
    out += ",\"runner\":";
    appendString(out, file.runner);
  }
  // The object stays open after filename; finishSnapshot must append the rest and close it.
  out += ",\"filename\":";
  appendString(out, filename);
  return out;
}

// Head plus "main" and true gives ...,"branch":"main","canDispatch":true}; an empty branch leaves
// out the branch key.
std::string finishSnapshot(const std::string& head, const std::string& branch, bool canDispatch) {
  std::string out;
  out.reserve(head.size() + branch.size() + 40);
  out += head;
  if (!branch.empty()) {
    out += ",\"branch\":";
    json::appendString(out, branch);
  }
  out += canDispatch ? ",\"canDispatch\":true}" : ",\"canDispatch\":false}";
  return out;
}

std::pair<BacklogCache::Identity, BacklogCache::Identity::State> BacklogCache::Identity::of(
    std::string path, int64_t readAt) {
  Identity id{.path = std::move(path)};
  struct stat st {};
  // When stat fails, the identity carries only the path, and the caller decides what Missing means
  // for caching.
  if (::stat(id.path.c_str(), &st) != 0) return {std::move(id), State::Missing};
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = nanos(st.st_mtim);
  id.ctime = nanos(st.st_ctim);
  // The later of mtime and ctime is used, so a metadata-only change also counts. With mtime at
  // 10.00 s, ctime at 10.02 s and a read at 10.06 s, the gap is 40 ms, under 50 ms, so the file is
  // Changing. Read at 10.08 s, the gap is 60 ms and the file is Settled.
  const bool settled = readAt - std::max(id.mtime, id.ctime) > kRacyNanos;
  return {std::move(id), settled ? State::Settled : State::Changing};
}

Result<std::shared_ptr<const ParsedBacklog>> BacklogCache::load(const std::string& mainRepo) {
  const std::string path = paths::resolveTasksPath(mainRepo);
  auto [id, state] = Identity::of(path, realtimeNow());
  const bool cacheable = state == Identity::State::Settled;
  {
    std::lock_guard lock(mu_);
    // The lock is released while parsing, so two concurrent loads may both parse the file;
    // whichever finishes last decides what is stored.
    if (cacheable && value_ && key_ == id) return value_;
  }
  auto file = backlog::parseTasks(path);
  if (!file) return fail(file.error());
  auto parsed = std::make_shared<ParsedBacklog>();
  parsed->path = path;
  parsed->filename = files::baseName(path);
  parsed->head = encodeSnapshotHead(*file, parsed->filename);
  parsed->file = std::move(*file);
  std::lock_guard lock(mu_);
  if (cacheable) {
    key_ = id;
    value_ = parsed;
  } else {
    // A parse that cannot be cached drops the old entry, so a later call parses again instead of
    // serving an older result.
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
  // Caching needs HEAD to stat successfully even when HEAD is not among the keyed files, as in
  // taskBranches. Every identity shares one readAt.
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
    // haveBranch_ says whether branch_ may be reused. A failed branch lookup is stored and
    // returned as "".
    if (cacheable && haveBranch_ && headKey_ == key) return branch_;
  }
  auto name = git::getCurrentBranch(mainRepo);
  std::lock_guard lock(mu_);
  // When the refs were still changing, haveBranch_ is cleared so the next call asks git again; the
  // fresh answer is still returned now.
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
  // The freshly built index is returned whether or not it was cached.
  return index;
}

}  // namespace orvane::server
