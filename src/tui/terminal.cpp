/*
 * Takes over a terminal for a full-screen program and parses the answers that describe it.
 * Terminal::open saves the current termios, switches to raw mode, installs signal handlers and
 * writes kEnter. The destructor, an atexit hook and the crash handlers all funnel into restoreNow.
 * Because signal handlers may only touch plain storage, the state they need lives in the single
 * process-wide Global. Forwarded signals become bytes on a self-pipe that the input loop polls and
 * drainSignals decodes. queryBackground, colorProfileFromEnv, backgroundFromColorFgBg and
 * backgroundFromReply each work out the colour profile or background from a different source.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/deadline.h"
#include "base/strings.h"
#include "tui/text.h"

namespace orvane::tui {
namespace {

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
// The tests search the pty output for this exact byte string to prove the terminal was given back.
constexpr char kRestore[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What the signal handlers need, in plain storage they may read.
struct Global {
  // Set to 1 only after raw mode is in place. It is volatile sig_atomic_t so that a handler's read
  // of it is well defined.
  volatile sig_atomic_t active = 0;
  int in = -1;
  int out = -1;
  // The mode from before raw mode; restoreNow writes it back.
  termios saved{};
  // A self-pipe, created once per process and kept across Terminals. It is non-blocking, so a
  // handler's write never stalls and the drain loop ends when the pipe is empty.
  int pipe[2] = {-1, -1};
};
Global g;

constexpr int kForwarded[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrash[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Indexed by signal number, so uninstall can hand each signal back its previous action.
struct sigaction gPrevious[64];

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restoreNow() {
  if (g.active == 0) return;
  // Cleared before restoring, so the destructor, atexit and a crash handler together restore at
  // most once, and a fault during the restore does not restore again.
  g.active = 0;
  ssize_t ignored = ::write(g.out, kRestore, sizeof kRestore - 1);
  (void)ignored;
  ::tcsetattr(g.in, TCSAFLUSH, &g.saved);
}

void onForwarded(int sig) {
  // write may change errno, and the interrupted code may still be about to read it.
  int saved = errno;
  // Resizes become 'W'; every termination signal collapses to 'T'.
  char byte = sig == SIGWINCH ? 'W' : 'T';
  ssize_t ignored = ::write(g.pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void onCrash(int sig) {
  restoreNow();
  // SA_RESETHAND put the default action back: this ends the process as the
  // signal would have.
  ::raise(sig);
}

void restoreAtExit() { restoreNow(); }

void install() {
  for (int sig : kForwarded) {
    struct sigaction sa {};
    sa.sa_handler = onForwarded;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, &gPrevious[sig]);
  }
  for (int sig : kCrash) {
    struct sigaction sa {};
    sa.sa_handler = onCrash;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER leaves the signal unblocked inside the handler, so the raise in onCrash is
    // delivered at once, with the default action that SA_RESETHAND restored.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, &gPrevious[sig]);
  }
}

void uninstall() {
  for (int sig : kForwarded) ::sigaction(sig, &gPrevious[sig], nullptr);
  for (int sig : kCrash) ::sigaction(sig, &gPrevious[sig], nullptr);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds ASCII upper-case letters to lower case.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One colour component of 1-4 hex digits as a fraction of its maximum.
std::optional<double> component(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    int v = hexValue(c);
    if (v < 0) return std::nullopt;
    value = value * 16 + v;
  }
  // Each component is scaled by the largest value its digit count can hold. For example, "ff"
  // gives 255/255 = 1.0, "1e1e" gives 7710/65535 ≈ 0.118, and "8" gives 8/15.
  return value / static_cast<double>((1 << (4 * digits.size())) - 1);
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::open(int in, int out) {
  if (::isatty(in) == 0) return fail("standard input is not a terminal");
  if (::isatty(out) == 0) return fail("standard output is not a terminal");
  // All checks happen before any process state is touched, so a refused open leaves the current
  // owner intact.
  if (g.active != 0) return fail("the terminal is already in use");
  termios saved{};
  if (::tcgetattr(in, &saved) != 0) return fail(errors::lastErrno().wrap("tcgetattr"));
  // The pipe and the atexit hook are set up only on the first open in the process.
  if (g.pipe[0] < 0) {
    if (::pipe2(g.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return fail(errors::lastErrno().wrap("signal pipe"));
    }
    std::atexit(restoreAtExit);
  }
  termios raw = saved;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // With ISIG off, Ctrl-C arrives as an ordinary input byte, and with ICANON off each key is
  // readable without waiting for Enter.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // Each read waits until at least one byte is available, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g.in = in;
  g.out = out;
  g.saved = saved;
  // The globals are filled in before the handlers go in, so a handler never sees half-set state.
  install();
  if (::tcsetattr(in, TCSAFLUSH, &raw) != 0) {
    Error e = errors::lastErrno().wrap("tcsetattr");
    // On failure the handlers come out again; active stays 0, so nothing will try to restore.
    uninstall();
    return fail(e);
  }
  g.active = 1;
  std::unique_ptr<Terminal> term(new Terminal(in, out));
  // If this write fails, returning destroys `term`, and its destructor restores the mode that was
  // just changed.
  if (auto r = term->write(kEnter); !r) return fail(r.error());
  return term;
}

Terminal::~Terminal() {
  restoreNow();
  uninstall();
  // Stale signal bytes are drained so that a later Terminal does not act on old resizes or
  // terminations.
  drainSignals();
}

int Terminal::signalFd() const { return g.pipe[0]; }

Terminal::Signals Terminal::drainSignals() const {
  Signals s;
  char buf[64];
  for (;;) {
    // read returns 0 or -1 (EAGAIN on the non-blocking pipe) once the pipe is empty. Several bytes
    // of the same kind just set one flag.
    ssize_t n = ::read(g.pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'W') s.resized = true;
      if (buf[i] == 'T') s.terminate = true;
    }
  }
  return s;
}

Result<TerminalSize> Terminal::size() const {
  winsize ws{};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0) return fail(errors::lastErrno().wrap("window size"));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<> Terminal::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    // A return of 0 removes nothing and the loop simply tries again.
    ssize_t n = ::write(out_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // When output would block, waits up to 100 ms for it to become writable, then retries.
      if (errno == EAGAIN) {
        pollfd p{.fd = out_, .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return fail(errors::lastErrno().wrap("write terminal"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<Background> Terminal::queryBackground(std::chrono::milliseconds timeout,
                                                    std::string& typed) const {
  // The background query goes first, followed by a device-attributes query. Terminals answer in
  // order, so the attributes answer marks the end of the background answer.
  if (!write("\x1b]11;?\x07\x1b[c")) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  std::optional<Background> answer;
  for (;;) {
    // Done once the device attributes answer ("ESC [ ? ... c") is in.
    size_t da = got.find("\x1b[?");
    if (da != std::string::npos && got.find('c', da) != std::string::npos) break;
    pollfd p{.fd = in_, .events = POLLIN, .revents = 0};
    // Stops on timeout or poll error; whatever arrived so far is still parsed below.
    if (deadline::pollUntil({&p, 1}, deadline) <= 0) break;
    char buf[256];
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  answer = backgroundFromReply(got);
  // Keep what the user typed meanwhile: everything but the two answers.
  size_t i = 0;
  while (i < got.size()) {
    if (got[i] == '\x1b' && i + 1 < got.size() && (got[i + 1] == ']' || got[i + 1] == '[')) {
      size_t n = escapeLength(got, i);
      std::string_view seq(got.data() + i, n);
      // Only the two answers are dropped. Other sequences, such as an arrow key "ESC [ A", fall
      // through and are kept byte by byte.
      if (seq.starts_with("\x1b]11;") || (seq.starts_with("\x1b[?") && seq.ends_with("c"))) {
        i += n;
        continue;
      }
    }
    typed += got[i++];
  }
  return answer;
}

ColorProfile colorProfileFromEnv(const char* noColor, const char* term, const char* colorTerm) {
  // A set but empty NO_COLOR is ignored. NO_COLOR outranks TERM, which outranks COLORTERM, and
  // this never returns Plain.
  if (noColor != nullptr && *noColor != '\0') return ColorProfile::NoColor;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return ColorProfile::NoColor;
  if (colorTerm != nullptr) {
    // COLORTERM is compared without regard to case.
    std::string ct = toLowerAscii(colorTerm);
    if (ct == "truecolor" || ct == "24bit") return ColorProfile::TrueColor;
  }
  return ColorProfile::Ansi256;
}

std::optional<Background> backgroundFromColorFgBg(std::string_view value) {
  size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view bg = value.substr(semi + 1);
  // Only the field after the last ';' counts, and it must have one or two digits. So "15;0" gives
  // 0, which is Dark, "12;7" gives 7, which is Light, and "0" has no ';' and gives none.
  if (bg.empty() || bg.size() > 2) return std::nullopt;
  int index = 0;
  for (char c : bg) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + (c - '0');
  }
  return (index <= 6 || index == 8) ? Background::Dark : Background::Light;
}

std::optional<Background> backgroundFromReply(std::string_view reply) {
  size_t at = reply.find("\x1b]11;");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + 5);
  // The answer ends at BEL or at the ESC of "ESC \".
  size_t end = rest.find_first_of("\x07\x1b");
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end);
  if (rest.starts_with("rgba:")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("rgb:")) {
    rest.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto parts = splitView(rest, '/');
  // rgba answers carry a fourth part, which is ignored.
  if (parts.size() < 3) return std::nullopt;
  auto r = component(parts[0]), g = component(parts[1]), b = component(parts[2]);
  if (!r || !g || !b) return std::nullopt;
  // HSL lightness. For "rgb:1e1e/1e1e/2e2e" the max is ≈0.18 and the min ≈0.118, so L ≈ 0.15,
  // which is Dark.
  double lightness = (std::max({*r, *g, *b}) + std::min({*r, *g, *b})) / 2;
  return lightness < 0.5 ? Background::Dark : Background::Light;
}

}  // namespace orvane::tui
