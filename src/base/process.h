// Child processes without a shell: an argument vector, captured standard
// output and error, an optional time limit (the child, or its whole session,
// is killed with SIGKILL when it runs out), an optional new session, a given
// environment and working directory. Every child is reaped before run()
// returns. Besides run(): children left running (spawn), a program attached
// to the terminal (runAttached) and one handed to init (startDetached).
// Thread-safe (no shared state) except where a function says otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::proc {

enum class Session { Inherit, New };

struct Options {
  // Working directory of the child; empty keeps the caller's.
  std::string cwd;
  // Full environment of the child ("KEY=value"); unset inherits the caller's.
  std::optional<std::vector<std::string>> env;
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  Session session = Session::Inherit;
  // Bytes written to the child's standard input, which is then closed.
  // Unset connects standard input to /dev/null.
  std::optional<std::string> input;
};

struct Output {
  std::string out;
  std::string err;
  // The exit status, or -1 when the child was ended by a signal or timed out.
  int exitCode = 0;
  bool timedOut = false;
  int signal = 0;
};

// Runs argv[0] (looked up on PATH when it has no '/') to completion. The error
// is for a child that could not be started, e.g. `exec: "tmux": executable
// file not found in $PATH`; a child that ran and failed is a normal Output.
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// The Go-style description of a finished child that did not succeed:
// "exit status 2", "signal: killed", or "timed out after 10s".
std::string describeFailure(const Output& output, std::chrono::milliseconds timeout);

// run() that also fails when the child does not exit with status 0; the error
// is describeFailure plus the first line of its standard error, if any.
Result<Output> runChecked(const std::vector<std::string>& argv, const Options& options = {});

struct SpawnOptions {
  std::string cwd;  // empty: the caller's
  std::optional<std::vector<std::string>> env;
  // Descriptors for the child's standard streams; -1 is /dev/null.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  Session session = Session::New;
};

// Starts argv without waiting for it: for the processes the program leaves
// running (the daemon, the router). The caller reaps the child if it is
// still around to; once the caller exits, init does.
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// Runs argv[0] (looked up on PATH) with the caller's standard input, output
// and error and waits for it; the terminal's interrupt and quit keys go to
// the child alone meanwhile (the caller ignores them, as system(3) does, so
// single-threaded callers only). Errors: `exec: "sh": executable file not
// found in $PATH`, "exit status 2", "signal: killed".
Result<> runAttached(const std::vector<std::string>& argv);

// Starts the program at `path` with `argv` (argv[0] included), in a session
// of its own with its standard streams on /dev/null, without waiting for it:
// it is adopted by init at once, so it never lingers as the caller's child.
// Single-threaded callers only (it forks). Errors: the program could not be
// started ("fork/exec /usr/bin/x: permission denied").
Result<> startDetached(const std::string& path, const std::vector<std::string>& argv);

// The wait status of `pid`, a child of the caller, if it ends within `limit`
// (it is reaped then); none while it still runs. A pid that is not the
// caller's child counts as ended, with status 0.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit);

// Whether a process `pid` exists, whoever owns it.
bool alive(pid_t pid);

// The running executable, from /proc/self/exe: "locate self: %w".
Result<std::string> selfPath();

// The caller's environment without the named variables.
std::vector<std::string> environWithout(const std::vector<std::string>& names);

// Whether `name` is an executable file on PATH (or, with a '/', at that path).
std::optional<std::string> lookPath(const std::string& name);

}  // namespace orvane::proc
