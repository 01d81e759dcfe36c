// Owning the terminal for a full-screen program: raw mode, the alternate
// screen and a hidden cursor, always given back — when the Terminal is
// destroyed, at exit(), and from signal handlers on a crash (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT), before the signal's default action.
// Termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and resizes
// (SIGWINCH) are turned into bytes on a pipe the input loop polls.
// One Terminal per process at a time; methods are for the owning thread,
// except signalFd() and inputFd(), which the input thread polls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tui/style.h"

namespace orvane::tui {

struct TerminalSize {
  int width = 0;
  int height = 0;
};

class Terminal {
 public:
  // Takes over the terminal behind `in` and `out` (both must be terminals).
  static Result<std::unique_ptr<Terminal>> open(int in, int out);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  [[nodiscard]] Result<TerminalSize> size() const;
  // Writes everything, retrying on EINTR and short writes.
  Result<> write(std::string_view bytes) const;

  [[nodiscard]] int inputFd() const { return in_; }
  // Readable when a signal arrived; drainSignals() says which.
  [[nodiscard]] int signalFd() const;
  struct Signals {
    bool resized = false;
    bool terminate = false;
  };
  Signals drainSignals() const;

  // Asks for the background colour (and for the device attributes, which
  // every terminal answers, so a terminal that does not know the first
  // question costs no wait). Bytes read meanwhile that belong to neither
  // answer are appended to `typed`.
  std::optional<Background> queryBackground(std::chrono::milliseconds timeout,
                                            std::string& typed) const;

 private:
  Terminal(int in, int out) : in_(in), out_(out) {}
  int in_;
  int out_;
};

// The colour depth the environment announces: nothing with NO_COLOR set
// (attributes only) or TERM=dumb, 24-bit with COLORTERM=truecolor or
// 24bit, the 256-colour palette otherwise.
ColorProfile colorProfileFromEnv(const char* noColor, const char* term, const char* colorTerm);

// COLORFGBG ("15;0", "default;default;0"): the last field is the background
// colour index; none when it cannot be read.
std::optional<Background> backgroundFromColorFgBg(std::string_view value);

// The background from a terminal's answer to "OSC 11 ?"
// ("\x1b]11;rgb:1e1e/1e1e/1e1e\x07"): dark when its lightness is below
// one half; none when `reply` holds no such answer.
std::optional<Background> backgroundFromReply(std::string_view reply);

}  // namespace orvane::tui
