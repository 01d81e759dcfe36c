/*
 * Creates, checks and removes a per-task lock file that holds the process id of the dispatcher
 * that made it. Creating the file with O_EXCL is the lock itself, so only one creator can succeed,
 * and a second caller gets Held at once instead of waiting. A file whose content is not a positive
 * process id, or whose process no longer exists, is removed once and creation is retried. Release
 * unlinks the file and treats an already missing file as released.
 */
#include "core/dispatch_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/meta.h"

namespace orvane::core {
namespace {

std::string lockPath(const std::string& home, const std::string& taskID) {
  return files::joinPath(taskDir(home, taskID), "dispatch.lock");
}

void logLock(const Logger& logger, std::string_view level, std::string_view event,
             const std::string& detail) {
  if (logger) logger(dbg::prefix(level, "lock", event) + " " + detail);
}

}  // namespace

// Example: "4242\n" trims to 4242. kill with signal 0 only probes the process, and only ESRCH
// counts as gone. Any other failure, such as EPERM for another user's process, counts as alive.
bool isStaleDispatchLock(const std::string& path) {
  auto content = files::readFile(path);
  if (!content) return false;
  std::string_view text = trimSpace(*content);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0 || pid > INT32_MAX) {
    return true;
  }
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

Result<LockState> acquireDispatchLock(const std::string& home, const std::string& taskID,
                                      const Logger& logger) {
  if (auto r = files::makeDirs(taskDir(home, taskID), 0750); !r) return fail(r.error());
  const std::string path = lockPath(home, taskID);
  // At most two tries. The second runs only after a stale lock was removed on the first, so a live
  // holder or a second collision ends in Held.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) {
      std::string pid = std::to_string(::getpid());
      // A short write would leave a lock with no readable pid, so the file is removed and the
      // write error is returned.
      if (::write(fd.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        Error err = errors::lastErrno();
        fd.reset();
        ::unlink(path.c_str());
        return fail(err.wrap("write " + path));
      }
      logLock(logger, "info", "acquire",
              fmt::format("name=dispatch task={} holder={} attempt={}", taskID, pid, attempt));
      if (::close(fd.release()) != 0) return fail(errors::lastErrno().wrap("close " + path));
      return LockState::Acquired;
    }
    if (errno != EEXIST) return fail(errors::lastErrno().wrap("open " + path));
    if (attempt == 1 && isStaleDispatchLock(path)) {
      logLock(logger, "warn", "stale",
              fmt::format("name=dispatch task={} reason=dead_pid", taskID));
      ::unlink(path.c_str());
      continue;
    }
    break;
  }
  auto holder = files::readFile(path);
  std::string who = holder ? std::string(trimSpace(*holder)) : "";
  if (who.empty()) who = "unknown";
  logLock(logger, "info", "contention",
          fmt::format("name=dispatch task={} held_by={}", taskID, who));
  return LockState::Held;
}

Result<> releaseDispatchLock(const std::string& home, const std::string& taskID,
                             const Logger& logger) {
  const std::string path = lockPath(home, taskID);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errors::lastErrno().wrap("remove " + path));
  }
  logLock(logger, "info", "release", fmt::format("name=dispatch task={}", taskID));
  return {};
}

}  // namespace orvane::core
