/*
 * Reads, writes and deletes the JSON record of a dispatched task. The kFields table drives both
 * encoding and decoding through pointers to TrackedTask's string members; lineNumber, the one
 * integer, is handled beside it. Writes go through a temporary file that is then committed, and a
 * missing file reads as no record.
 */
#include "core/meta.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"

namespace orvane::core {
namespace {

using nlohmann::ordered_json;

// optional drops the key from the output when its value is empty; reading treats every key alike.
struct Field {
  const char* key;
  std::string TrackedTask::*member;
  bool optional;
};

// Row order is the key order of the encoded JSON.
constexpr Field kFields[] = {
    {"taskId", &TrackedTask::taskID, false},
    {"title", &TrackedTask::title, false},
    {"branch", &TrackedTask::branch, false},
    {"baseBranch", &TrackedTask::baseBranch, true},
    {"worktreePath", &TrackedTask::worktreePath, false},
    {"agentHandle", &TrackedTask::agentHandle, false},
    {"runnerKind", &TrackedTask::runnerKind, true},
    {"agentId", &TrackedTask::agentID, true},
    {"agentLabel", &TrackedTask::agentLabel, true},
    {"listId", &TrackedTask::listID, true},
    {"orchestratorHandle", &TrackedTask::orchestratorHandle, true},
    {"orchestratorRunnerKind", &TrackedTask::orchestratorRunnerKind, true},
};

}  // namespace

std::string taskDir(const std::string& home, const std::string& id) {
  return files::joinPath(paths::orvaneDirOf(home), "tasks/" + id);
}

std::string taskMetaPath(const std::string& home, const std::string& id) {
  return files::joinPath(taskDir(home, id), "meta.json");
}

std::string encodeTaskMeta(const TrackedTask& task) {
  ordered_json j = ordered_json::object();
  for (const auto& f : kFields) {
    const std::string& value = task.*f.member;
    if (f.optional && value.empty()) continue;
    j[f.key] = value;
    // The line number follows the title.
    if (std::string_view(f.key) == "title") j["lineNumber"] = task.lineNumber;
  }
  // ensure_ascii is false, so non-ASCII text stays UTF-8; invalid UTF-8 is replaced instead of
  // throwing.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<> atomicWriteFile(const std::string& path, std::string_view bytes) {
  auto file = files::AtomicFile::create(path, ".meta-");
  if (!file) return fail(file.error());
  if (auto r = file->write(bytes); !r) return r;
  return file->commit();
}

Result<> writeTaskMeta(const std::string& home, const TrackedTask& task) {
  std::string dir = taskDir(home, task.taskID);
  (void)files::makeDirs(paths::orvaneDirOf(home), 0700);
  if (auto r = files::makeDirs(dir, 0750); !r) return fail(r.error().wrap("mkdir " + dir));
  return atomicWriteFile(taskMetaPath(home, task.taskID), encodeTaskMeta(task));
}

Result<std::optional<TrackedTask>> readTaskMeta(const std::string& home, const std::string& id) {
  std::string path = taskMetaPath(home, id);
  auto text = files::readFile(path);
  if (!text) {
    // A missing file is the normal no-record case: success with an empty optional.
    if (errors::isNotExist(text.error())) return std::optional<TrackedTask>{};
    return fail(text.error().wrap("read " + path));
  }
  TrackedTask task;
  try {
    auto j = nlohmann::json::parse(*text);
    // A non-object, such as an array, is turned into a json exception so it takes the same
    // unmarshal path.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "meta is not an object", &j);
    for (const auto& f : kFields) {
      if (auto it = j.find(f.key); it != j.end() && !it->is_null()) {
        // Absent or null keys leave the member empty; a non-string value throws and fails the
        // whole read.
        task.*f.member = it->get<std::string>();
      }
    }
    if (auto it = j.find("lineNumber"); it != j.end() && !it->is_null()) {
      // A string such as "7" throws here rather than being converted.
      task.lineNumber = it->get<int>();
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).wrap("unmarshal meta " + path));
  }
  return std::optional<TrackedTask>(std::move(task));
}

Result<> deleteTaskMeta(const std::string& home, const std::string& id) {
  std::string path = taskMetaPath(home, id);
  // ENOENT counts as success, so a second delete also succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errors::lastErrno().wrap("remove " + path));
  }
  return {};
}

Result<std::string> resolveListIDByTask(const std::string& home, const std::string& id) {
  auto meta = readTaskMeta(home, id);
  if (!meta) return fail(meta.error());
  // Read errors pass through unwrapped; no record gives an empty list id.
  return *meta ? (*meta)->listID : std::string();
}

}  // namespace orvane::core
