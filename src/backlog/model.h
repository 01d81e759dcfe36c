// The records the backlog parser produces: lists and tasks of the developer's
// TODO.md, the agents and multiplexer its front matter names. Plain values,
// safe to copy and share between threads once built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::backlog {

enum class Status { Todo, Doing, Review, Done };
enum class Priority { Low, Medium, High };

// "todo", "doing", "review", "done" / "low", "medium", "high".
std::string_view toString(Status status);
std::string_view toString(Priority priority);

struct AgentConfig {
  std::string id;
  std::string label;
  std::string command;
  bool operator==(const AgentConfig&) const = default;
};

struct Task {
  std::string id;
  std::string title;
  std::string description;
  Status status = Status::Todo;
  std::string list;
  Priority priority = Priority::Low;
  std::string commitHash;
  std::string agent;
  std::string branch;
  std::vector<std::string> tags;
  std::string rawLine;  // the line exactly as read
  int lineNumber = 0;   // from 1
};

struct TaskList {
  std::string id;
  std::string name;
  std::string instructions;
  std::vector<Task> tasks;
};

// Runner kinds are "cmux", "tmux", "zellij"; sync kinds "rebase", "merge".
// Both are empty when the front matter does not name one.
struct TaskFile {
  std::vector<TaskList> lists;
  int completedCount = 0;
  int totalCount = 0;
  std::vector<AgentConfig> agents;
  std::string runner;
  std::string sync;
};

}  // namespace orvane::backlog
