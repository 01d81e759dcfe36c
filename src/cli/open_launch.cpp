/*
 * Starts child processes in two ways. runAttached looks up argv[0] on PATH and spawns it on the
 * caller's streams with a clean signal state. Meanwhile this process ignores SIGINT and SIGQUIT
 * through IgnoreInterrupts until the child has been waited for. A non-zero exit or a signal then
 * becomes an error. startDetached forks twice so the program runs in a session of its own with no
 * waiting parent, and learns of a failed fork or exec through a close-on-exec pipe.
 */
#include "cli/open_launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/fd.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace orvane::cli {
namespace {

// Returns pointers into v's strings, ending with the null that exec expects. They stay valid only
// while v lives unchanged.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Retries waitpid after EINTR. Returns the pid, or -1 with errno set for any other failure.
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
    // sigaction stores the previous actions in int_ and quit_ so the destructor can put them back.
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

Result<> runAttached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("exec: no command");
  auto path = proc::lookPath(argv[0]);
  if (!path)
    return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(argv[0])));

  // Ignored dispositions survive exec. SETSIGDEF resets SIGPIPE, SIGINT, SIGQUIT and SIGTERM to
  // their defaults, so the child does not inherit the ignore that IgnoreInterrupts sets just
  // below. SETSIGMASK clears any blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // Active from before the spawn until return. A terminal Ctrl-C reaches both processes, but only
  // the child acts on it.
  IgnoreInterrupts quiet;
  auto args = cStrings(argv);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, which is why rc is wrapped
  // directly.
  int rc = ::posix_spawn(&pid, path->c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::fromErrno(rc).wrap("fork/exec " + *path));
  int status = 0;
  if (waitFor(pid, status) < 0) return fail(errors::lastErrno().wrap("wait"));
  proc::Output out;
  // Exit code 0 is success. Any other code, or death by a signal marked with exitCode -1, is
  // described by describeFailure.
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
    if (out.exitCode == 0) return {};
  } else {
    out.exitCode = -1;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return fail(proc::describeFailure(out, std::chrono::milliseconds(0)));
}

Result<> startDetached(const std::string& path, const std::vector<std::string>& argv) {
  // Everything the children need is prepared before forking.
  auto args = cStrings(argv);
  int report[2];
  // The pipe is close-on-exec, so a successful execve closes the grandchild's write end without
  // writing anything.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errors::lastErrno().wrap("pipe"));
  // The parent owns both ends through UniqueFd. The children write to the raw report[1].
  UniqueFd readEnd(report[0]), writeEnd(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return fail(errors::lastErrno().wrap("fork/exec " + path));
  if (pid == 0) {
    // The child only starts a new session and the grandchild, then leaves:
    // the grandchild is adopted by init and never waits on us.
    ::setsid();
    pid_t grandchild = ::fork();
    // The middle child always exits 0 at once. Only when the second fork fails does it first send
    // its errno through the pipe.
    if (grandchild != 0) {
      if (grandchild < 0) {
        int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
      }
      ::_exit(0);
    }
    // If /dev/null cannot be opened, the inherited streams stay as they are.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Resets the same four signals and the mask as runAttached does. This undoes any ignore or
    // blocking inherited from this process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), args.data(), environ);
    // Reached only when execve fails. The errno is the report, and the 127 status is never read
    // here.
    int e = errno;
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  // The parent's write end must close so that read can see EOF once the children's copies close.
  writeEnd.reset();
  int status = 0;
  // Reaps the short-lived middle child. Its status is not examined.
  waitFor(pid, status);
  // The report pipe closes when the program starts (close-on-exec) or the
  // grandchild gives up; an errno arrives only in the second case.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // Only a complete int counts as a reported errno. EOF, meaning exec succeeded, or anything
  // shorter leads to success.
  if (n == static_cast<ssize_t>(sizeof err)) {
    return fail(Error::fromErrno(err).wrap("fork/exec " + path));
  }
  return {};
}

}  // namespace orvane::cli
