// The board as the daemon sends it: the snapshot of one project (lists,
// tasks, agents, counts, file name, branch, whether actions are possible) and
// the action error of a board action that failed in the chat. Decoding is
// lenient where the daemon's JSON writer is: unknown keys are ignored, a
// missing key or null leaves the zero value, invalid UTF-8 becomes U+FFFD;
// a value of the wrong type is an error. Values; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::net {

struct Task {
  std::string id;
  std::string title;
  std::string description;
  std::string status;  // "todo", "doing", "review", "done"
  std::string list;
  std::string priority;  // "low", "medium", "high"
  std::string commitHash;
  std::string agent;
  std::string branch;
  std::vector<std::string> tags;
  std::string rawLine;
  int lineNumber = 0;
  bool operator==(const Task&) const = default;
};

struct List {
  std::string id;
  std::string name;
  std::string instructions;
  std::vector<Task> tasks;
};

struct Agent {
  std::string id;
  std::string label;
  std::string command;
};

struct Snapshot {
  std::vector<List> lists;
  std::vector<Agent> agents;
  int completedCount = 0;
  int totalCount = 0;
  std::string runner;
  std::string filename;
  std::string branch;
  bool canDispatch = false;
};

struct ActionError {
  std::string taskId;
  std::string kind;
  bool ok = false;
  std::string error;
};

Result<Snapshot> decodeSnapshot(std::string_view json);
Result<ActionError> decodeActionError(std::string_view json);

}  // namespace orvane::net
