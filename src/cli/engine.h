// How commands reach the engine: buildProject assembles the Project around
// the working directory, and a command runs its one operation on it
// (core::Dispatch(project).run(...)).
#pragma once

#include <memory>

#include "core/project.h"

namespace orvane::cli {

// The Project containing the working directory. Errors: "resolve cwd: %w",
// the main repository's, buildProjectFor's.
Result<std::unique_ptr<core::Project>> buildProject();

}  // namespace orvane::cli
