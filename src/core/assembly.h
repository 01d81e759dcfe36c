// Building the Project the engine works on: parse its backlog (which may
// assign ids), make the runner its front matter names, and wire the console
// UI and the debug log. Used by every command and by the daemon for each
// project.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/project.h"

namespace orvane::core {

// Errors: "resolve home: %w", "parse <backlog>: %w", the runner factory's.
Result<std::unique_ptr<Project>> buildProjectFor(const std::string& cwd,
                                                 const std::string& mainRepo,
                                                 const std::string& workDir,
                                                 const std::string& projectName);

// "no orvane config found — run `orvane init` first" when there is none; a
// configuration from another version only draws a warning on `warnings`.
Result<> requireConfig(std::FILE* warnings);

// Succeeds when cmux, tmux or zellij is found by `lookPath`.
Result<> requireMultiplexer(const std::function<bool(const std::string&)>& lookPath);

}  // namespace orvane::core
