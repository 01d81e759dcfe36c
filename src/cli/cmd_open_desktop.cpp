#include <fmt/format.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "cli/commands.h"
#include "cli/open_board.h"
#include "cli/open_launch.h"

namespace orvane::cli {
namespace {

Result<> runOpenDesktopCommand(const Invocation&) {
  auto target = startBoardCommand();
  if (!target) return fail(target.error());
  auto browser =
      findChromiumBrowser(proc::lookPath, [](const char* name) { return std::getenv(name); });
  if (!browser) {
    return fail(
        "no Chromium-based browser found (tried Chrome, Edge, Brave, Chromium, Arc) — install one "
        "or use `orvane open browser`");
  }
  auto dataDir = desktopUserDataDir();
  if (!dataDir) return fail(dataDir.error());
  const std::string url = boardURL(*target);
  if (auto r = printBoardURL(url); !r) return r;
  std::vector<std::string> argv{*browser};
  for (auto& a : desktopBrowserArgs(url, *dataDir, detectScreenSize()))
    argv.push_back(std::move(a));
  if (auto r = startDetached(*browser, argv); !r) {
    return fail(r.error().wrap("launch " + files::baseName(*browser)));
  }
  return {};
}

}  // namespace

CommandSpec openDesktopCommand() {
  return {.name = "desktop",
          .usage = "desktop",
          .shortHelp = "Open the board in a Chromium app window (requires `/orvane-start` first)",
          .args = {ArgRule::None, 0},
          .run = runOpenDesktopCommand};
}

}  // namespace orvane::cli
