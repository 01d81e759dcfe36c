// The terminal runtime on a real pseudo-terminal: raw mode and the alternate
// screen are given back on every way out, keys and resizes reach the update
// loop, and frames are drawn.
#include "tui/terminal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/fd.h"
#include "tui/program.h"

namespace orvane::tui {
namespace {

using namespace std::chrono_literals;

// The bytes the Terminal writes whenever it gives the terminal back.
constexpr std::string_view kRestore = "\x1b[0m\x1b[?25h\x1b[?1049l";

// The master side is the test's end. The slave side is handed to Terminal as both input and
// output.
struct Pty {
  UniqueFd master, slave;
  // The window size is fixed at creation, so Terminal::size reports these numbers.
  Pty(int cols = 40, int rows = 10) {
    int m = -1, s = -1;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, &ws), 0);
    master.reset(m);
    slave.reset(s);
  }
  // Everything the program wrote until `needle` shows up (or 5 s pass).
  std::string readUntil(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls in 50 ms steps so the 5 s deadline is rechecked. EOF or a read error ends the wait
    // early.
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = master.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      // `got` accumulates across calls, so later searches also see output read by earlier ones.
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Bytes written to the master arrive as input on the slave, as if typed.
  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  [[nodiscard]] termios mode() const {
    termios t{};
    ::tcgetattr(slave.get(), &t);
    return t;
  }
  std::string got;
};

TEST(TerminalEnv, ColourDepthAndBackground) {
  EXPECT_EQ(colorProfileFromEnv("1", "xterm", "truecolor"), ColorProfile::NoColor);
  EXPECT_EQ(colorProfileFromEnv("", "xterm", "truecolor"), ColorProfile::TrueColor);
  EXPECT_EQ(colorProfileFromEnv(nullptr, "xterm-256color", "24bit"), ColorProfile::TrueColor);
  EXPECT_EQ(colorProfileFromEnv(nullptr, "tmux-256color", nullptr), ColorProfile::Ansi256);
  EXPECT_EQ(colorProfileFromEnv(nullptr, "dumb", nullptr), ColorProfile::NoColor);

  EXPECT_EQ(backgroundFromColorFgBg("15;0"), Background::Dark);
  EXPECT_EQ(backgroundFromColorFgBg("0;15"), Background::Light);
  EXPECT_EQ(backgroundFromColorFgBg("default;default;8"), Background::Dark);
  EXPECT_EQ(backgroundFromColorFgBg("12;7"), Background::Light);
  EXPECT_EQ(backgroundFromColorFgBg("15;default"), std::nullopt);
  EXPECT_EQ(backgroundFromColorFgBg("0"), std::nullopt);

  EXPECT_EQ(backgroundFromReply("\x1b]11;rgb:1e1e/1e1e/2e2e\x07"), Background::Dark);
  EXPECT_EQ(backgroundFromReply("\x1b]11;rgb:ffff/fafa/f0f0\x1b\\"), Background::Light);
  EXPECT_EQ(backgroundFromReply("\x1b]11;rgb:ff/ff/ff\x07"), Background::Light);
  EXPECT_EQ(backgroundFromReply("\x1b[?62;22c"), std::nullopt);
  EXPECT_EQ(backgroundFromReply("\x1b]11;rgb:zz/00/00\x07"), std::nullopt);
}

TEST(Terminal, RawModeAndAlternateScreenAreGivenBack) {
  Pty pty;
  const termios before = pty.mode();
  // The pty starts in cooked mode with echo, so the comparison after the block can show that raw
  // mode was undone.
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    auto term = Terminal::open(pty.slave.get(), pty.slave.get());
    ASSERT_TRUE(term) << term.error().message();
    termios raw = pty.mode();
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_NE(pty.readUntil("\x1b[?1049h").find("\x1b[?1049h\x1b[?25l"), std::string::npos);
    auto size = (*term)->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 40);
    EXPECT_EQ(size->height, 10);
    // Only one owner at a time.
    auto second = Terminal::open(pty.slave.get(), pty.slave.get());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "the terminal is already in use");
  }
  // Leaving the block destroyed the Terminal, which wrote kRestore and put back the saved mode.
  EXPECT_NE(pty.readUntil(kRestore).find(kRestore), std::string::npos);
  termios after = pty.mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto none = Terminal::open(devnull, devnull);
  ::close(devnull);
  ASSERT_FALSE(none);
  // /dev/null fails the very first check, on input.
  EXPECT_EQ(none.error().message(), "standard input is not a terminal");
}

TEST(Terminal, ACrashStillRestoresTheTerminal) {
  Pty pty;
  // The child aborts while holding the terminal. The SIGABRT handler restores the terminal and
  // re-raises, so the parent sees both the restore bytes and a child killed by SIGABRT.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto term = Terminal::open(pty.slave.get(), pty.slave.get());
    // A distinct exit code here makes the WIFSIGNALED assertion fail instead of passing silently.
    if (!term) ::_exit(3);
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(pty.readUntil(kRestore).find(kRestore), std::string::npos);
  EXPECT_TRUE(pty.mode().c_lflag & ECHO);
}

// A counter: "+" adds one, "q" quits; the view shows the count and size.
struct Counter {
  // Written by update on the loop thread and read by the test only after join.
  int count = 0, width = 0, height = 0;
  std::vector<std::string> keys;
  App app() {
    return {.init = [] { return Cmd{}; },
            .update =
                [this](const Msg& msg) {
                  if (const auto* k = std::get_if<KeyMsg>(&msg)) {
                    keys.push_back(k->key.name);
                    if (k->key.name == "q") return Cmd::quit();
                    if (k->key.name == "+") ++count;
                    if (k->key.name == "t") {
                      // After 10 ms the timer delivers a "+" key, which is why "t" is followed by
                      // "+" in the recorded keys.
                      return Cmd::timer("t", 10ms, [](std::stop_token) -> std::optional<Msg> {
                        return KeyMsg{Key{"+"}};
                      });
                    }
                  }
                  if (const auto* s = std::get_if<WindowSizeMsg>(&msg)) {
                    width = s->width;
                    height = s->height;
                  }
                  return Cmd{};
                },
            .view =
                [this] {
                  return fmt::format("count {}\nsize {}x{}\n{}", count, width, height,
                                     std::string(100, '#'));
                }};
  }
};

TEST(Program, KeysTimersAndResizesGoThroughTheLoop) {
  Pty pty(30, 5);
  Counter c;
  auto term = Terminal::open(pty.slave.get(), pty.slave.get());
  ASSERT_TRUE(term);
  Result<> result;
  // The "+" argument reaches update as a key press before anything is typed: keys starts with "+",
  // and "count 1" appears first.
  std::thread loop([&] { result = runProgram(c.app(), **term, "+"); });
  EXPECT_NE(pty.readUntil("count 1").find("size 30x5"), std::string::npos);
  // Lines wider than the screen are cut, never wrapped.
  EXPECT_NE(pty.got.find(std::string(30, '#')), std::string::npos);
  EXPECT_EQ(pty.got.find(std::string(31, '#')), std::string::npos);
  // The escape sequence arrives as the single key "up", not as three keys.
  pty.type("+\x1b[A");
  pty.readUntil("count 2");
  pty.type("t");
  pty.readUntil("count 3");

  winsize ws{};
  ws.ws_col = 50;
  ws.ws_row = 7;
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);
  pty.readUntil("size 50x7");
  // A repaint after a resize clears the screen first.
  EXPECT_NE(pty.got.rfind("\x1b[2J"), std::string::npos);

  pty.type("q");
  loop.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(c.keys, (std::vector<std::string>{"+", "+", "up", "t", "+", "q"}));
}

TEST(Program, TerminationSignalEndsTheLoop) {
  Pty pty;
  Counter c;
  auto term = Terminal::open(pty.slave.get(), pty.slave.get());
  ASSERT_TRUE(term);
  Result<> result;
  std::thread loop([&] { result = runProgram(c.app(), **term); });
  pty.readUntil("count 0");
  ::raise(SIGTERM);
  loop.join();
  EXPECT_TRUE(result);
  // Destroying the Terminal is what writes kRestore.
  term->reset();
  EXPECT_NE(pty.readUntil(kRestore).find(kRestore), std::string::npos);
}

}  // namespace
}  // namespace orvane::tui
