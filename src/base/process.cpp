#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/strings.h"

extern char** environ;

namespace orvane::proc {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errors::lastErrno().wrap("pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available; returns false at end of file or on a hard error.
bool drain(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

UniqueFd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Blocks SIGPIPE in this thread while we write to a child's stdin, and clears
// any SIGPIPE raised meanwhile, so a child that exits early cannot kill us.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

// posix_spawn with what every child gets: no blocked signals (the daemon
// blocks its stop signals), the default actions for the signals a parent may
// ignore, and optionally a session of its own. The error is posix_spawn's.
std::expected<pid_t, int> spawnWith(const std::string& path, const std::vector<std::string>& argv,
                                    const std::optional<std::vector<std::string>>& env,
                                    Session session, const posix_spawn_file_actions_t& actions) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session == Session::New) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  auto args = cStrings(argv);
  std::vector<char*> envp = env ? cStrings(*env) : std::vector<char*>{};
  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return executable(name) ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (auto dir : splitView(path ? path : "", ':')) {
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> environWithout(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    bool drop = false;
    for (const auto& n : names) drop = drop || key == n;
    if (!drop) out.emplace_back(entry);
  }
  return out;
}

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return fail("exec: no command");
  auto path = lookPath(argv[0]);
  if (!path) {
    if (argv[0].find('/') != std::string::npos) {
      return fail(fmt::format("fork/exec {}: no such file or directory", argv[0]));
    }
    return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(argv[0])));
  }
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) {
      return fail(errors::lastErrno().wrap("chdir " + options.cwd));
    }
  }

  auto outPipe = makePipe();
  if (!outPipe) return fail(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return fail(errPipe.error());
  std::optional<Pipe> inPipe;
  if (options.input) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    inPipe = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inPipe) {
    posix_spawn_file_actions_adddup2(&actions, inPipe->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe->write.get(), 2);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  auto spawned = spawnWith(*path, argv, options.env, options.session, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return fail(Error::fromErrno(spawned.error()).wrap("fork/exec " + *path));
  const pid_t pid = *spawned;

  outPipe->write.reset();
  errPipe->write.reset();
  if (inPipe) inPipe->read.reset();
  setNonBlocking(outPipe->read.get());
  setNonBlocking(errPipe->read.get());
  if (inPipe) setNonBlocking(inPipe->write.get());

  SigpipeGuard sigpipe;
  Output result;
  UniqueFd pidfd = openPidfd(pid);
  bool reaped = false;
  int status = 0;
  auto reap = [&](int waitFlags) {
    if (reaped) return true;
    while (true) {
      pid_t r = waitpid(pid, &status, waitFlags);
      if (r == pid) return reaped = true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  };

  const bool limited = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;
  size_t inputOffset = 0;
  bool outOpen = true;
  bool errOpen = true;
  bool killed = false;

  while (outOpen || errOpen) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({outPipe->read.get(), POLLIN, 0});
    if (errOpen) fds.push_back({errPipe->read.get(), POLLIN, 0});
    if (inPipe && inPipe->write) fds.push_back({inPipe->write.get(), POLLOUT, 0});
    if (pidfd && !reaped) fds.push_back({pidfd.get(), POLLIN, 0});

    int waitMs = pidfd ? -1 : 20;  // without a pidfd, notice exits by ticking
    if (limited && !killed) {
      const int ms = deadline::pollMs(deadline);
      waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
    }
    int n = ::poll(fds.data(), fds.size(), waitMs);
    if (n < 0 && errno != EINTR) break;

    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == outPipe->read.get()) {
        outOpen = drain(p.fd, result.out);
      } else if (p.fd == errPipe->read.get()) {
        errOpen = drain(p.fd, result.err);
      } else if (inPipe && p.fd == inPipe->write.get()) {
        const std::string& in = *options.input;
        while (inputOffset < in.size()) {
          ssize_t w = ::write(p.fd, in.data() + inputOffset, in.size() - inputOffset);
          if (w > 0) {
            inputOffset += static_cast<size_t>(w);
          } else if (w < 0 && errno == EINTR) {
            continue;
          } else {
            if (w < 0 && errno == EAGAIN) break;
            inputOffset = in.size();  // the child stopped reading
          }
        }
        if (inputOffset >= in.size()) inPipe->write.reset();
      }
    }
    if (inPipe && inPipe->write && options.input->empty()) inPipe->write.reset();

    if (reap(WNOHANG)) {
      // The child is gone; whatever it left in the pipes is read now. Pipes
      // kept open by its own background children are not waited for.
      if (outOpen) drain(outPipe->read.get(), result.out);
      if (errOpen) drain(errPipe->read.get(), result.err);
      break;
    }
    if (limited && !killed && Clock::now() >= deadline) {
      ::kill(options.session == Session::New ? -pid : pid, SIGKILL);
      if (options.session == Session::New) ::kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
    }
  }
  reap(0);

  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else {
    result.exitCode = -1;
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  if (result.timedOut) result.exitCode = -1;
  return result;
}

std::string describeFailure(const Output& output, std::chrono::milliseconds timeout) {
  if (output.timedOut) {
    auto ms = timeout.count();
    return ms % 1000 == 0 ? fmt::format("timed out after {}s", ms / 1000)
                          : fmt::format("timed out after {}ms", ms);
  }
  if (output.signal != 0) {
    const char* name = strsignal(output.signal);
    return fmt::format("signal: {}", toLowerAscii(name ? name : "unknown"));
  }
  return fmt::format("exit status {}", output.exitCode);
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("exec: no command");
  auto path = lookPath(argv[0]);
  if (!path) return fail(fmt::format("fork/exec {}: no such file or directory", argv[0]));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  auto spawned = spawnWith(*path, argv, options.env, options.session, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return fail(Error::fromErrno(spawned.error()).wrap("fork/exec " + *path));
  return *spawned;
}

Result<Output> runChecked(const std::vector<std::string>& argv, const Options& options) {
  auto out = run(argv, options);
  if (!out) return out;
  if (out->exitCode == 0 && !out->timedOut) return out;
  std::string text = describeFailure(*out, options.timeout);
  auto firstLine = trimSpace(out->err);
  if (auto nl = firstLine.find('\n'); nl != std::string_view::npos) {
    firstLine = trimSpace(firstLine.substr(0, nl));
  }
  if (!firstLine.empty()) text += fmt::format(": {}", firstLine);
  return fail(std::move(text));
}

}  // namespace orvane::proc
