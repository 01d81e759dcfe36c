// The per-task dispatch lock, ~/.orvane/tasks/<id>/dispatch.lock, holding the
// holder's process id. A second dispatcher gives up at once instead of
// waiting; a lock whose process is gone is taken over.
#pragma once

#include <string>

#include "base/debuglog.h"
#include "base/error.h"

namespace orvane::core {

enum class LockState { Acquired, Held };

Result<LockState> acquireDispatchLock(const std::string& home, const std::string& taskID,
                                      const Logger& logger);
Result<> releaseDispatchLock(const std::string& home, const std::string& taskID,
                             const Logger& logger);

// Unreadable: not stale. Not a positive number, or no such process: stale.
bool isStaleDispatchLock(const std::string& path);

}  // namespace orvane::core
