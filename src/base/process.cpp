/*
 * Runs child programs without a shell and collects their output. run() first resolves the program
 * on PATH, then opens output and error pipes (plus an input pipe only when input is given). It
 * starts the child through a SpawnPlan and hands the pid and pipes to Capture. Capture keeps the
 * state for one child, namely output buffers, input offset, open flags, deadline and wait status.
 * Its finish() polls the pipes and a pidfd until the child is reaped. runChecked and
 * describeFailure turn a finished Output into error text.
 */
#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/spawn_plan.h"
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
  // O_CLOEXEC keeps these descriptors from leaking into the child through exec; the SpawnPlan dup
  // calls give the child its own copies.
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
    // Reads until the nonblocking descriptor has nothing more. EAGAIN means the pipe is still open
    // but empty (true), while 0 means end of file (false).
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
  // Without pidfd_open, an empty descriptor is returned and Capture falls back to a 20 ms poll
  // tick.
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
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
    // A zero timeout makes sigtimedwait return at once; each pending SIGPIPE is consumed before
    // the old mask is restored, so none is delivered afterwards.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // A name containing '/' is used as given, without a PATH search.
  if (name.find('/') != std::string::npos) {
    return executable(name) ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (auto dir : splitView(path ? path : "", ':')) {
    // An empty PATH element stands for the current directory, e.g. "/bin::/usr/bin" also tries
    // "./name".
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
    // An entry without '=' is matched on its whole text.
    std::string_view key = entry.substr(0, eq);
    bool drop = false;
    for (const auto& n : names) drop = drop || key == n;
    if (!drop) out.emplace_back(entry);
  }
  return out;
}

namespace {

// The program argv[0] names, and a working directory that exists.
Result<std::string> resolveProgram(const std::vector<std::string>& argv, const Options& options) {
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
    // The working directory is checked before any fork, so a missing cwd is reported as "chdir
    // <dir>" instead of as a spawn failure.
    if (::stat(options.cwd.c_str(), &st) != 0) {
      return fail(errors::lastErrno().wrap("chdir " + options.cwd));
    }
  }
  return *path;
}

// The pipes of a captured child: standard output and error, and standard
// input when there is input to write.
struct ChildPipes {
  Pipe out;
  Pipe err;
  std::optional<Pipe> in;
};

Result<ChildPipes> makeChildPipes(const Options& options) {
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto err = makePipe();
  if (!err) return fail(err.error());
  ChildPipes pipes{std::move(*out), std::move(*err), std::nullopt};
  if (options.input) {
    auto in = makePipe();
    if (!in) return fail(in.error());
    pipes.in = std::move(*in);
  }
  return pipes;
}

Result<pid_t> startCaptured(const std::string& path, const std::vector<std::string>& argv,
                            const Options& options, const ChildPipes& pipes) {
  detail::SpawnPlan plan(argv, options.env, options.session);
  if (pipes.in) {
    plan.dup(pipes.in->read.get(), 0);
  } else {
    // Without input, the child reads /dev/null, so it cannot block waiting on the caller's
    // terminal.
    plan.devNull(0, O_RDONLY);
  }
  plan.dup(pipes.out.write.get(), 1);
  plan.dup(pipes.err.write.get(), 2);
  plan.chdir(options.cwd);
  auto spawned = plan.start(path);
  if (!spawned) return fail(Error::fromErrno(spawned.error()).wrap("fork/exec " + path));
  return *spawned;
}

// One running captured child: its output read, its input written and its
// time limit kept until it exits, then reaped.
class Capture {
 public:
  Capture(pid_t pid, ChildPipes pipes, const Options& options)
      : pid_(pid), pipes_(std::move(pipes)), options_(options), pidfd_(openPidfd(pid)) {
    // The parent's copies of the child's ends are closed; otherwise the output pipes would never
    // reach end of file, and the child would never see end of input.
    pipes_.out.write.reset();
    pipes_.err.write.reset();
    if (pipes_.in) pipes_.in->read.reset();
    setNonBlocking(pipes_.out.read.get());
    setNonBlocking(pipes_.err.read.get());
    if (pipes_.in) setNonBlocking(pipes_.in->write.get());
  }

  Output finish() {
    SigpipeGuard sigpipe;
    // Loops until both output pipes reach end of file or the child is reaped, whichever comes
    // first.
    while (outOpen_ || errOpen_) {
      if (!pollOnce()) break;
      if (reap(WNOHANG)) {
        // The child is gone; whatever it left in the pipes is read now. Pipes
        // kept open by its own background children are not waited for.
        if (outOpen_) drain(pipes_.out.read.get(), result_.out);
        if (errOpen_) drain(pipes_.err.read.get(), result_.err);
        break;
      }
      enforceLimit();
    }
    // Blocks for the exit status if the child was not reaped in the loop, e.g. after both pipes
    // closed first.
    reap(0);
    if (WIFEXITED(status_)) {
      result_.exitCode = WEXITSTATUS(status_);
    } else {
      result_.exitCode = -1;
      if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
    }
    // A timed-out child reports -1 even if it exited normally after the kill.
    if (result_.timedOut) result_.exitCode = -1;
    return std::move(result_);
  }

 private:
  bool limited() const { return options_.timeout.count() > 0; }

  // Waits for the pipes or the child's exit and serves what is ready; false
  // on a hard poll error.
  bool pollOnce() {
    std::vector<pollfd> fds;
    if (outOpen_) fds.push_back({pipes_.out.read.get(), POLLIN, 0});
    if (errOpen_) fds.push_back({pipes_.err.read.get(), POLLIN, 0});
    if (pipes_.in && pipes_.in->write) fds.push_back({pipes_.in->write.get(), POLLOUT, 0});
    if (pidfd_ && !reaped_) fds.push_back({pidfd_.get(), POLLIN, 0});

    // With a pidfd, the child's exit wakes poll, so it may wait indefinitely; the time limit, when
    // set and not yet enforced, caps the wait through deadline::pollMs.
    int waitMs = pidfd_ ? -1 : 20;  // without a pidfd, notice exits by ticking
    if (limited() && !killed_) {
      const int ms = deadline::pollMs(deadline_);
      waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
    }
    int n = ::poll(fds.data(), fds.size(), waitMs);
    if (n < 0 && errno != EINTR) return false;

    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == pipes_.out.read.get()) {
        outOpen_ = drain(p.fd, result_.out);
      } else if (p.fd == pipes_.err.read.get()) {
        errOpen_ = drain(p.fd, result_.err);
      } else if (pipes_.in && p.fd == pipes_.in->write.get()) {
        writeInput();
      }
    }
    // Empty input is never written; its pipe is closed at once so the child sees end of input.
    if (pipes_.in && pipes_.in->write && options_.input->empty()) pipes_.in->write.reset();
    return true;
  }

  void writeInput() {
    const std::string& in = *options_.input;
    const int fd = pipes_.in->write.get();
    while (inputOffset_ < in.size()) {
      ssize_t w = ::write(fd, in.data() + inputOffset_, in.size() - inputOffset_);
      if (w > 0) {
        inputOffset_ += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN means the pipe is full, so writing resumes on the next POLLOUT. A zero or failed
        // write, such as EPIPE after the child stops reading, ends the input.
        if (w < 0 && errno == EAGAIN) break;
        inputOffset_ = in.size();  // the child stopped reading
      }
    }
    if (inputOffset_ >= in.size()) pipes_.in->write.reset();
  }

  void enforceLimit() {
    if (!limited() || killed_ || Clock::now() < deadline_) return;
    const bool ownSession = options_.session == Session::New;
    ::kill(ownSession ? -pid_ : pid_, SIGKILL);
    if (ownSession) ::kill(pid_, SIGKILL);
    killed_ = true;
    result_.timedOut = true;
  }

  bool reap(int waitFlags) {
    if (reaped_) return true;
    while (true) {
      pid_t r = waitpid(pid_, &status_, waitFlags);
      // Only a result equal to pid_ marks the child reaped; 0 under WNOHANG means it still runs.
      if (r == pid_) return reaped_ = true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }

  const pid_t pid_;
  ChildPipes pipes_;
  const Options& options_;
  UniqueFd pidfd_;
  // Initialised after options_ in declaration order, so the deadline counts from construction.
  const Clock::time_point deadline_ = Clock::now() + options_.timeout;
  Output result_;
  size_t inputOffset_ = 0;
  bool outOpen_ = true;
  bool errOpen_ = true;
  bool killed_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  auto path = resolveProgram(argv, options);
  if (!path) return fail(path.error());
  auto pipes = makeChildPipes(options);
  if (!pipes) return fail(pipes.error());
  auto pid = startCaptured(*path, argv, options, *pipes);
  if (!pid) return fail(pid.error());
  // Capture is built only after a successful start; finish() always reaps the child before run
  // returns.
  return Capture(*pid, std::move(*pipes), options).finish();
}

std::string describeFailure(const Output& output, std::chrono::milliseconds timeout) {
  if (output.timedOut) {
    auto ms = timeout.count();
    // Whole seconds print as seconds: 10000 ms gives "timed out after 10s", while 1500 ms gives
    // "timed out after 1500ms".
    return ms % 1000 == 0 ? fmt::format("timed out after {}s", ms / 1000)
                          : fmt::format("timed out after {}ms", ms);
  }
  if (output.signal != 0) {
    const char* name = strsignal(output.signal);
    return fmt::format("signal: {}", toLowerAscii(name ? name : "unknown"));
  }
  return fmt::format("exit status {}", output.exitCode);
}

Result<Output> runChecked(const std::vector<std::string>& argv, const Options& options) {
  auto out = run(argv, options);
  if (!out) return out;
  if (out->exitCode == 0 && !out->timedOut) return out;
  std::string text = describeFailure(*out, options.timeout);
  // Only the first non-blank line of standard error is appended: "  boom\nmore" with status 1
  // gives "exit status 1: boom".
  auto firstLine = trimSpace(out->err);
  if (auto nl = firstLine.find('\n'); nl != std::string_view::npos) {
    firstLine = trimSpace(firstLine.substr(0, nl));
  }
  if (!firstLine.empty()) text += fmt::format(": {}", firstLine);
  return fail(std::move(text));
}

}  // namespace orvane::proc
