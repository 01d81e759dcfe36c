// Cross-process exclusive locks on a file (flock), taken by polling with
// non-blocking attempts 5-25 ms apart until a time limit. The lock belongs to
// the open file description, so it is not re-entrant, and the kernel drops it
// when the holder dies: a crash never leaves a stale lock. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace orvane {

// Runs `fn` while holding the lock on `path` (created 0644 if missing) and
// returns its result. A zero limit means 10 seconds. Errors: "open %s: %w",
// "flock %s: %w", "WithFileLock: timed out waiting for %s".
Result<> withFileLock(const std::string& path, std::chrono::milliseconds limit,
                      const std::function<Result<>()>& fn);

}  // namespace orvane
