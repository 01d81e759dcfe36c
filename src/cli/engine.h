// How commands reach the engine: buildCore assembles the Core of the project
// around the working directory, and each command obtains its narrow view of
// it through a replaceable factory, so tests can put another engine behind a
// command.
#pragma once

#include <functional>
#include <memory>

#include "core/core.h"

namespace orvane::cli {

// The Core of the project containing the working directory. Errors:
// "resolve cwd: %w", the main repository's, buildCoreFor's.
Result<std::unique_ptr<core::Core>> buildCore();

extern std::function<Result<std::unique_ptr<core::LogsReader>>()> newLogsReader;

}  // namespace orvane::cli
