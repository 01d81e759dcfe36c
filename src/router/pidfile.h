// The router pid file, ~/.orvane/router-<slug>.pid, that keeps one router per
// project: "<pid> <start time> <port>" (the start time in clock ticks since
// boot, field 22 of /proc/<pid>/stat; the daemon port the router polls). A
// pid alone may name a stranger once the router is gone and the number is
// reused, so a process is signalled only when its start time matches too.
// Stateless; every call reads the file and /proc afresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::router {

struct RouterRecord {
  pid_t pid = 0;
  uint64_t startTime = 0;
  int port = 0;  // 0: not recorded
};

// The start time of a running process (field 22 of <proc>/<pid>/stat);
// none when there is no such process.
std::optional<uint64_t> processStartTime(pid_t pid, const std::string& proc = "/proc");

// "<pid> <start> <port>", as written; none for anything else (a bare pid
// included: it cannot be told from a stranger).
std::optional<RouterRecord> parseRouterRecord(std::string_view text);
std::optional<RouterRecord> readRouterRecord(const std::string& path);

// Whether the recorded process still runs: same pid, same start time, and
// ours (a process we may not signal is not our router).
bool isLiveRouter(const RouterRecord& record, const std::string& proc = "/proc");

// Ends the router recorded in `path` when it is another live router: SIGTERM,
// then waits up to 2 s (probing every 50 ms). Never signals anything else.
void reapStaleRouter(const std::string& path);
// Records this process, polling `port`: 0600 in a 0700 directory.
Result<> writeRouterPidFile(const std::string& path, int port);
// Removes the file only while it still records this process.
void removeRouterPidFile(const std::string& path);

// Sends SIGTERM to every live router recorded under `orvaneDir` that polls
// `port` (every one when none is given); the pids signalled.
std::vector<pid_t> stopRouters(const std::string& orvaneDir, std::optional<int> port);

}  // namespace orvane::router
