// Where the user's state lives and which backlog file a directory uses.
// ORVANE_HOME, when set and non-empty, stands in for the home directory; all
// per-user state is under <home>/.orvane. Stateless; reads the environment.
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::paths {

inline constexpr const char* kLocalTasksFile = "TODO.local.md";
inline constexpr const char* kTasksFile = "TODO.md";

// ORVANE_HOME, else $HOME; "$HOME is not defined" when neither is set.
Result<std::string> home();

// TODO.local.md when an entry of that name exists in `dir`, else TODO.md
// (which is not checked).
std::string resolveTasksFilename(const std::string& dir);
std::string resolveTasksPath(const std::string& dir);

std::string orvaneDirOf(const std::string& home);
std::string debugLogPath(const std::string& home);
std::string configPath(const std::string& home);

// <home>/.orvane; "resolve home dir: %w" when no home is known.
Result<std::string> orvaneDir();

}  // namespace orvane::paths
