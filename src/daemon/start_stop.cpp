/*
 * Starts, finds and stops daemons. spawnDaemon runs the child in a new session with the child
 * variable set to "1", /dev/null for input and output, and standard error in a temporary file; it
 * waits first for an early exit, whose captured text becomes the error, then for the port to
 * listen. daemonAnswers asks the control socket before the port, and controlSockets reads ports
 * from "daemon-<port>.sock" names.
 */
#include "daemon/start_stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/control.h"
#include "daemon/port.h"

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;

// A temporary file in $TMPDIR named like "orvane-daemon-*.stderr", removed
// with its holder.
struct StderrCapture {
  UniqueFd fd;
  std::string path;
  StderrCapture() = default;
  StderrCapture(StderrCapture&&) = default;
  StderrCapture(UniqueFd f, std::string p) : fd(std::move(f)), path(std::move(p)) {}
  // A child that still holds the descriptor keeps writing to the file after it loses its name.
  ~StderrCapture() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<StderrCapture> stderrCapture() {
  const char* tmp = std::getenv("TMPDIR");
  // mkostemps fills in the six X's and keeps the 7-character ".stderr" suffix; an unset or empty
  // TMPDIR falls back to /tmp.
  std::string path = fmt::format("{}/orvane-daemon-XXXXXX.stderr", tmp && *tmp ? tmp : "/tmp");
  UniqueFd fd(::mkostemps(path.data(), 7, O_CLOEXEC));
  if (!fd) return fail(errors::lastErrno());
  return StderrCapture(std::move(fd), std::move(path));
}

std::optional<int> socketPortOf(std::string_view name) {
  constexpr std::string_view prefix = "daemon-", suffix = ".sock";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // At most nine digits keeps stoi under INT_MAX so it cannot throw; "daemon-007.sock" gives 7,
  // while 0 is rejected below.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = std::stoi(std::string(digits));
  if (port < 1) return std::nullopt;
  return port;
}

}  // namespace

bool isStartedChild() {
  const char* mark = std::getenv(kChildVariable);
  return mark && std::string_view(mark) == "1";
}

bool daemonAnswers(int port) {
  auto dir = paths::orvaneDir();
  // Without an orvane dir only the port probe decides; with one, a refusing socket answers false
  // before the port is probed.
  bool maybeRunning = !dir || socketAccepts(socketPath(*dir, port), 200ms);
  return maybeRunning && waitListening(port, 500ms);
}

Result<pid_t> spawnDaemon(const std::string& self, const std::vector<std::string>& args, int port) {
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return fail(errors::lastErrno().wrap("open /dev/null"));
  auto capture = stderrCapture();
  if (!capture) return fail(capture.error().wrap("create stderr capture"));

  std::vector<std::string> argv{self};
  argv.insert(argv.end(), args.begin(), args.end());
  // Dropping any inherited entry first leaves the child with exactly one.
  auto env = proc::environWithout({kChildVariable});
  env.push_back(fmt::format("{}=1", kChildVariable));
  auto pid = proc::spawn(argv, {.env = env,
                                .stdinFd = devNull.get(),
                                .stdoutFd = devNull.get(),
                                .stderrFd = capture->fd.get(),
                                .session = proc::Session::New});
  if (!pid) return fail(pid.error().wrap("spawn detached"));

  // Checking for an exit first gives an immediate failure its own message instead of a wait for a
  // port that never opens.
  if (proc::waitExit(*pid, 300ms)) {
    auto text = files::readFile(capture->path);
    std::string said = text ? std::string(trimSpace(*text)) : "";
    if (!said.empty()) return fail("daemon exited immediately: " + said);
    return fail(fmt::format(
        "daemon exited immediately (port :{} may already be in use — try `orvane stop`)", port));
  }
  if (!waitListening(port, 2s)) {
    ::kill(*pid, SIGKILL);
    // Reaps the killed child, waiting at most a second.
    proc::waitExit(*pid, 1s);
    return fail(fmt::format("daemon did not start listening on :{} within timeout", port));
  }
  return *pid;
}

Result<StopOutcome> stopDaemon(const std::string& path) {
  auto stopped = sendShutdown(path, 3s);
  if (stopped) return StopOutcome::Stopped;
  // Only ErrNoDaemon becomes an outcome; every other failure stays an error.
  if (errors::is(stopped.error(), ErrNoDaemon)) return StopOutcome::NoDaemon;
  return fail(stopped.error());
}

Result<std::vector<ControlSocket>> controlSockets(const std::string& dir) {
  std::vector<ControlSocket> sockets;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // Names are filtered before parsing, so "daemon-x1.sock" is listed with no port.
      if (!name.starts_with("daemon-") || !name.ends_with(".sock")) continue;
      sockets.push_back({.name = std::string(name),
                         .path = files::joinPath(dir, std::string(name)),
                         .port = socketPortOf(name)});
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    // Reached when opendir fails for any reason other than a missing directory, which gives an
    // empty list instead.
    return fail(errors::lastErrno().wrap("glob sockets"));
  }
  // Plain string order: "daemon-7412.sock" sorts before "daemon-80.sock".
  std::sort(sockets.begin(), sockets.end(),
            [](const ControlSocket& a, const ControlSocket& b) { return a.name < b.name; });
  return sockets;
}

}  // namespace orvane::daemon
