// The record of a dispatched task, ~/.orvane/tasks/<id>/meta.json, which lets
// any later process (another command, the daemon after a restart) find the
// task's branch, worktree and pane again. Replaced atomically, so a reader
// never sees half a record.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace orvane::core {

struct TrackedTask {
  std::string taskID;
  std::string title;
  int lineNumber = 0;
  std::string branch;
  std::string baseBranch;  // optional
  std::string worktreePath;
  std::string agentHandle;
  std::string runnerKind;              // optional
  std::string agentID;                 // optional
  std::string agentLabel;              // optional
  std::string listID;                  // optional
  std::string orchestratorHandle;      // optional
  std::string orchestratorRunnerKind;  // optional
  bool operator==(const TrackedTask&) const = default;
};

std::string taskDir(const std::string& home, const std::string& id);
std::string taskMetaPath(const std::string& home, const std::string& id);

// Two-space indented JSON in field order, empty optional keys left out, no
// final newline.
std::string encodeTaskMeta(const TrackedTask& task);

// Creates the task directory (0750) and replaces meta.json (0600).
Result<> writeTaskMeta(const std::string& home, const TrackedTask& task);

// No record (and no error) when the file is missing; "unmarshal meta %s: %w"
// when it does not decode.
Result<std::optional<TrackedTask>> readTaskMeta(const std::string& home, const std::string& id);

// Removes meta.json; a missing file is fine. The directory stays.
Result<> deleteTaskMeta(const std::string& home, const std::string& id);

// Replaces `path` through a ".meta-" temporary file in its directory.
Result<> atomicWriteFile(const std::string& path, std::string_view bytes);

// The list id recorded for the task, empty without a record.
Result<std::string> resolveListIDByTask(const std::string& home, const std::string& id);

}  // namespace orvane::core
