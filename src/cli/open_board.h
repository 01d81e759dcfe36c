// What the open commands share: the check that a daemon and a chat are
// there before a board is opened, opening a file or address with the
// desktop's handler, the user's editor, and the pieces of `open desktop`
// (finding a Chromium-based browser, its profile directory, the screen
// size). Stateless; single-threaded callers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::cli {

inline constexpr std::chrono::milliseconds kDaemonWait{500};
inline constexpr std::chrono::milliseconds kControlProbeLimit{100};
inline constexpr std::chrono::milliseconds kOrchestratorProbeLimit{1000};

// GET /api/<slug>/orchestrator on 127.0.0.1:<port>: fine when the project
// is registered and its chat's router is alive (or the daemon does not
// say); otherwise the error that tells the user what to run.
Result<> requireRouterAlive(int port, const std::string& slug);

// Where a board command found its project's board.
struct BoardTarget {
  int port = 0;
  std::string slug;
};

// The common start of the board commands: the project's slug, a listening
// daemon (up to 500 ms for one that holds its control socket but does not
// listen yet), a live chat.
Result<BoardTarget> startBoardCommand();

// "http://127.0.0.1:<port>/<slug>/".
std::string boardURL(const BoardTarget& target);

// "board: <url>" on standard output: "print board URL: %w" on failure.
Result<> printBoardURL(const std::string& url);

// Opens a path or address with xdg-open and waits for it: "open %q: %s"
// with its standard error, or the failure's own text.
Result<> openTarget(const std::string& target);

// sh -c '$EDITOR "$1"' orvane-open <path>, on the terminal: "run $EDITOR: %w".
Result<> runEditor(const std::string& path);

// The first Chromium-based browser found: environment references in a
// candidate are expanded, absolute paths must be existing non-directories,
// other names are looked up on PATH.
std::optional<std::string> findChromiumBrowser(
    const std::function<std::optional<std::string>(const std::string&)>& lookPath,
    const std::function<const char*(const char*)>& getenv);

// <home>/.orvane/webapp, created (0750) when missing.
Result<std::string> desktopUserDataDir();

struct ScreenSize {
  int width = 1920;
  int height = 1080;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// Standard output of a finished program, none when it could not run or
// failed.
using ProgramOutput = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// The current mode from `xrandr`, else the dimensions from `xdpyinfo`, else
// 1920 x 1080.
ScreenSize detectScreenSize(const ProgramOutput& output);
ScreenSize detectScreenSize();

// The arguments `open desktop` starts the browser with (argv[0] excluded).
std::vector<std::string> desktopBrowserArgs(const std::string& url, const std::string& dataDir,
                                            ScreenSize screen);

}  // namespace orvane::cli
