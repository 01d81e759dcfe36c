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
extern std::function<Result<std::unique_ptr<core::Dispatcher>>()> newDispatcher;
extern std::function<Result<std::unique_ptr<core::FollowUpper>>()> newFollowUpper;
extern std::function<Result<std::unique_ptr<core::Reviewer>>()> newReviewer;
extern std::function<Result<std::unique_ptr<core::Discarder>>()> newDiscarder;
extern std::function<Result<std::unique_ptr<core::Cleaner>>()> newCleaner;
extern std::function<Result<std::unique_ptr<core::Approver>>()> newApprover;

}  // namespace orvane::cli
