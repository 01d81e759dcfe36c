// The multiplexer adapters behind one interface: the engine opens, types
// into, reads and closes agent panes through a Runner and never talks to a
// multiplexer itself. Runners drive their multiplexer's own client program
// through an injectable exec function and hold no mutable state, so one may
// be used from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debuglog.h"
#include "base/error.h"

namespace orvane::runners {

// Shared error values, recognised by identity.
extern const Error ErrAgentNotFound;           // "agent not found"
extern const Error ErrPaneCaptureUnsupported;  // "pane capture not supported by this runner"
extern const Error ErrSplitSendUnsupported;  // "typing without Enter not supported by this runner"
extern const Error ErrUntypableText;         // "text a terminal would act on rather than show"

struct AgentSpec {
  std::string cwd;   // where the pane's shell starts: the task's worktree
  std::string name;  // human-readable: "<id> - <project>: <title>"
};

class Runner {
 public:
  virtual ~Runner() = default;
  // The pane's visible text, with history.
  virtual Result<std::string> capturePane(const std::string& handle) = 0;
  virtual Result<> closeAgent(const std::string& handle) = 0;
  // Opens a pane for an agent; returns its handle.
  virtual Result<std::string> newAgent(const AgentSpec& spec) = 0;
  // Types `text` as one line and presses Enter.
  virtual Result<> sendCommand(const std::string& handle, const std::string& text) = 0;
  // sendCommand in two steps, so that a caller can see the line arrive in
  // the pane before it is sent: chats that expand a command on Enter show
  // nothing of the typed line afterwards. Runners that cannot split it fail
  // both with ErrSplitSendUnsupported.
  virtual Result<> typeText(const std::string& handle, const std::string& text);
  virtual Result<> pressEnter(const std::string& handle);
  // Whether the pane's own shell is back at its prompt, nothing running in
  // its foreground: a line typed there would run as a shell command. Empty
  // when the runner cannot tell.
  virtual std::optional<bool> shellAtPrompt(const std::string& handle);
};

// What running one client command gave. `err` is set only when the program
// could not be run or waited for; then exitCode is -1, as for a signal.
struct ExecResult {
  std::string out;
  std::string err;
  int exitCode = 0;
  std::optional<Error> runError;
};
using ExecFunc =
    std::function<ExecResult(const std::string& name, const std::vector<std::string>& args)>;

// Runs the program directly with a 10 s limit and no standard input.
ExecResult defaultExec(const std::string& name, const std::vector<std::string>& args);

using SleepFunc = std::function<void(std::chrono::milliseconds)>;
// The value of an environment variable, empty when unset.
using GetenvFunc = std::function<std::string(const std::string& name)>;

// Optional dependencies of every runner; missing ones take the defaults.
struct Deps {
  ExecFunc exec;                                  // defaultExec
  Logger logger;                                  // log nothing
  int closeAttempts = 3;                          // cmux
  std::chrono::milliseconds closeBaseDelay{500};  // cmux
  SleepFunc sleep;                                // tmux, zellij, cmux; the real sleep
  GetenvFunc getenv;                              // zellij, cmux; the process environment
};

// `deps` with the defaults above in place of missing, zero or negative values.
Deps withDefaults(Deps deps);

// Runs and checks one client command: the trimmed standard output, or
// "<name> <first arg>: <error>" / "<name> <first arg> failed: <stderr or stdout>".
Result<std::string> runCmd(const ExecFunc& exec, const Logger& logger, const std::string& name,
                           const std::vector<std::string>& args);

// The pause between typing a line and pressing Enter. Chat programs take keys
// that arrive right behind a burst of text as part of a paste, and an Enter
// taken so becomes a new line in the input (Codex) instead of sending it.
inline constexpr std::chrono::milliseconds kEnterAfterText{150};

// Every \n and \r splits the text; empty pieces are dropped and the rest
// joined by single spaces, so a message arrives as one line.
std::string collapseNewlines(std::string_view text);

// The line every runner types for `text`: collapseNewlines(text), refused
// (wrapping ErrUntypableText) when it still holds a control character. The
// last guard whatever the caller checked: a terminal acts on such bytes
// (^C, ESC sequences, the end of a bracketed paste) instead of showing them.
Result<std::string> typableLine(std::string_view text);

// Builds the runner for "cmux", "tmux" or "zellij"; "unknown runner kind: %q"
// otherwise.
Result<std::unique_ptr<Runner>> newRunner(std::string_view kind, Deps deps = {});

}  // namespace orvane::runners
