// The user's desktop, as the open commands use it: a file or address opened
// with the desktop's handler, the user's editor on the terminal, and a board
// in a Chromium app window at the right edge of the screen (finding the
// browser, its profile directory, the screen size). Stateless;
// single-threaded callers (the editor and the browser are started with
// base/process's attached and detached spawners).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::desktop {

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

// <home>/.orvane/webapp, created (0750) when missing: "create webapp dir:
// %w".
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

// The browser and profile directory of an app window.
struct AppWindow {
  std::string browser;
  std::string dataDir;
};

// The first Chromium-based browser on this machine and its profile
// directory: "no Chromium-based browser found (tried Chrome, Edge, Brave,
// Chromium, Arc) — install one or use `orvane open browser`", or
// desktopUserDataDir's error.
Result<AppWindow> findAppWindow();

// Starts `window`'s browser on `url`, left running: "launch <browser's
// file name>: %w".
Result<> openAppWindow(const AppWindow& window, const std::string& url);

}  // namespace orvane::desktop
