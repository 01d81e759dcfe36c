// Changing the backlog without rewriting it: a status change edits one line
// at a known number, only while that line still has the expected form, under
// the per-file backlog lock, by atomic replacement. Also the lock itself and
// the prompt files handed to agents.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace orvane::backlog {

// Each returns whether the line matched (and so was changed); a stale or
// out-of-range line number changes nothing and is not an error.
Result<bool> markTaskTodo(const std::string& path, int lineNumber);
Result<bool> markTaskDoing(const std::string& path, int lineNumber);
// Also records `agent:` and `branch:` in the line's comment when given.
Result<bool> markTaskDone(const std::string& path, int lineNumber, std::string_view agentID,
                          std::string_view branch);

// Adds `fields` (joined by spaces) to the line's comment after removing what
// the strip patterns match there, or appends a new comment.
std::string injectMeta(std::string_view line, const std::vector<std::string>& fields,
                       const std::vector<const re2::RE2*>& strip);

// Replaces the file atomically (temporary file in its directory, mode 0600).
Result<> atomicWrite(const std::string& path, std::string_view data);

// <home>/.orvane/locks/<16 hex of SHA-256 of the absolute path>.lock; TMPDIR
// (or /tmp) stands in for the home when none is known.
std::string todoLockPath(const std::string& path);

// Runs `fn` holding the backlog's lock (10 s limit). Removes a legacy lock
// file beside the backlog, saying so on stderr. Not re-entrant.
Result<> withTodoLock(const std::string& path, const std::function<Result<>()>& fn);

// Writes <dir>/<name>.md (0600), creating the directory (0755).
Result<std::string> writePromptFile(const std::string& dir, std::string_view name,
                                    std::string_view content);

}  // namespace orvane::backlog
