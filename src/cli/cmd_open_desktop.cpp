/*
 * Registers open desktop: it starts the board, finds a Chromium app window, prints the board URL
 * and opens it there. Each failure ends the command, so no URL is printed when no window is found.
 */
#include "base/desktop.h"
#include "cli/commands.h"
#include "cli/open_board.h"

namespace orvane::cli {
namespace {

Result<> runOpenDesktopCommand(const Invocation&) {
  auto target = startBoardCommand();
  if (!target) return fail(target.error());
  auto window = desktop::findAppWindow();
  if (!window) return fail(window.error());
  const std::string url = boardURL(*target);
  if (auto r = printBoardURL(url); !r) return r;
  return desktop::openAppWindow(*window, url);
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
