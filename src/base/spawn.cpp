// The spawners of base/process: children the program leaves running, the
// program attached to the terminal, and the program handed to init.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/process.h"
#include "base/spawn_plan.h"
#include "base/strings.h"

namespace orvane::proc {
namespace {

using Clock = std::chrono::steady_clock;

pid_t waitFor(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Ignores the terminal's interrupt and quit keys while a foreground child
// runs, as system(3) does; restores them when destroyed.
class IgnoreInterrupts {
 public:
  IgnoreInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoreInterrupts() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction int_ {};
  struct sigaction quit_ {};
};

}  // namespace

Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("exec: no command");
  auto path = lookPath(argv[0]);
  if (!path) return fail(fmt::format("fork/exec {}: no such file or directory", argv[0]));
  detail::SpawnPlan plan(argv, options.env, options.session);
  const int fds[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      plan.dup(fds[target], target);
    } else {
      plan.devNull(target, target == 0 ? O_RDONLY : O_WRONLY);
    }
  }
  plan.chdir(options.cwd);
  auto spawned = plan.start(*path);
  if (!spawned) return fail(Error::fromErrno(spawned.error()).wrap("fork/exec " + *path));
  return *spawned;
}

Result<> runAttached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("exec: no command");
  auto path = lookPath(argv[0]);
  if (!path) {
    return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(argv[0])));
  }
  detail::SpawnPlan plan(argv, std::nullopt, Session::Inherit);
  IgnoreInterrupts quiet;
  auto spawned = plan.start(*path);
  if (!spawned) return fail(Error::fromErrno(spawned.error()).wrap("fork/exec " + *path));
  int status = 0;
  if (waitFor(*spawned, status) < 0) return fail(errors::lastErrno().wrap("wait"));
  Output out;
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
    if (out.exitCode == 0) return {};
  } else {
    out.exitCode = -1;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return fail(describeFailure(out, std::chrono::milliseconds(0)));
}

Result<> startDetached(const std::string& path, const std::vector<std::string>& argv) {
  // Everything the children need is prepared before forking.
  detail::SpawnPlan plan(argv, std::nullopt, Session::Inherit);
  for (int target = 0; target < 3; ++target) plan.devNull(target, O_RDWR);
  pid_t pid = ::fork();
  if (pid < 0) return fail(errors::lastErrno().wrap("fork/exec " + path));
  if (pid == 0) {
    // The child only starts a new session and the program, then leaves with
    // posix_spawn's error as its status: the program is adopted by init and
    // never waits on us.
    ::setsid();
    auto started = plan.start(path);
    ::_exit(started ? 0 : started.error());
  }
  int status = 0;
  if (waitFor(pid, status) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail(Error::fromErrno(WEXITSTATUS(status)).wrap("fork/exec " + path));
  }
  return {};
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;  // not ours to wait for: treat as gone
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

Result<std::string> selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(errors::lastErrno().wrap("locate self"));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace orvane::proc
