/*
 * SpawnPlan gathers everything posix_spawn needs before the start: the null-terminated argv array,
 * an optional env array, the attribute flags and the file actions the spawners add through dup,
 * devNull and chdir. start only reads this prepared state, so one plan built in the parent can be
 * used by a forked child.
 */
#include "base/spawn_plan.h"

#include <signal.h>

extern char** environ;

namespace orvane::proc::detail {
namespace {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  // The pointers point into the caller's strings, which must outlive the plan. The trailing
  // nullptr ends the array as exec expects.
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

SpawnPlan::SpawnPlan(const std::vector<std::string>& argv,
                     const std::optional<std::vector<std::string>>& env, Session session)
    : args_(cStrings(argv)), ownEnv_(env.has_value()) {
  if (env) envp_ = cStrings(*env);
  posix_spawnattr_init(&attr_);
  posix_spawn_file_actions_init(&actions_);
  // SETSIGMASK with the empty set unblocks every signal in the child. SETSIGDEF resets the listed
  // signals to their default action even if the parent ignores them.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session == Session::New) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr_, flags);
  sigemptyset(&none_);
  posix_spawnattr_setsigmask(&attr_, &none_);
  sigemptyset(&defaults_);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults_, sig);
  posix_spawnattr_setsigdefault(&attr_, &defaults_);
}

SpawnPlan::~SpawnPlan() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

void SpawnPlan::dup(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }

void SpawnPlan::devNull(int target, int flags) {
  posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
}

void SpawnPlan::chdir(const std::string& dir) {
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
}

std::expected<pid_t, int> SpawnPlan::start(const std::string& path) const {
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions_, &attr_, args_.data(),
                       ownEnv_ ? envp_.data() : environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace orvane::proc::detail
