// The board as the daemon sends it: the snapshot of one project (lists,
// tasks, agents, counts, file name, branch, whether actions are possible),
// from GET /api/<slug>/tasks and as the unnamed event of its event stream.
// The daemon encodes it here and every client decodes it here. Decoding is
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
  bool operator==(const List&) const = default;
};

struct Agent {
  std::string id;
  std::string label;
  std::string command;
  bool operator==(const Agent&) const = default;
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
  bool operator==(const Snapshot&) const = default;
};

// The encoding: keys in the order above; a list's id and instructions, a
// task's commitHash, agent and branch, the runner and the branch only when
// not empty; strings escaped as json_out.h does.
std::string encodeSnapshot(const Snapshot& snapshot);
// The same in two pieces, for a daemon that keeps the part it reparses only
// when the backlog changes: the members up to "filename" (branch and
// canDispatch ignored), then the whole document from that head.
std::string encodeSnapshotHead(const Snapshot& snapshot);
std::string finishSnapshot(const std::string& head, const std::string& branch, bool canDispatch);

Result<Snapshot> decodeSnapshot(std::string_view json);

}  // namespace orvane::net
