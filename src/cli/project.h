// The project a command works on, found from its working directory with two
// `git rev-parse` queries: the work directory (the worktree it is in), the
// main repository (the main checkout, also from inside a linked worktree),
// the slug and the active backlog file.
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::cli {

Result<std::string> resolveWorkDir(const std::string& cwd);
Result<std::string> resolveMainRepo(const std::string& cwd);
// Base name of the work directory, made URL-safe ("my app" is "my-app").
Result<std::string> computeSlug(const std::string& cwd);
// Absolute path of the main repository's existing backlog file.
Result<std::string> activeTasksPath(const std::string& cwd);

// The process's working directory; "resolve cwd: %w" on failure.
Result<std::string> currentDir();

}  // namespace orvane::cli
