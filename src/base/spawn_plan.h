// How every child of the program is started, shared by the runner and the
// spawners of base/process (not for use outside them): posix_spawn with no
// blocked signals (the daemon blocks its stop signals), the default actions
// for the signals a parent may ignore, optionally a session of its own, and
// the standard streams and directory the caller arranges.
// The plan borrows `argv` and `env`: they must outlive it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace orvane::proc::detail {

class SpawnPlan {
 public:
  SpawnPlan(const std::vector<std::string>& argv,
            const std::optional<std::vector<std::string>>& env, Session session);
  ~SpawnPlan();
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // The child's descriptor `target` is the caller's `fd`.
  void dup(int fd, int target);
  // The child's descriptor `target` is /dev/null, opened with `flags`.
  void devNull(int target, int flags);
  void chdir(const std::string& dir);

  // Starts the program at `path`; the error is posix_spawn's errno. It
  // allocates nothing, so the forked child of a single-threaded process may
  // call it.
  std::expected<pid_t, int> start(const std::string& path) const;

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  sigset_t none_;
  sigset_t defaults_;
  std::vector<char*> args_;
  std::vector<char*> envp_;
  bool ownEnv_ = false;
};

}  // namespace orvane::proc::detail
