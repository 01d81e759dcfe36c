/*
 * Registers the open command and its browser, desktop and tui subcommands. Plain open shows the
 * active backlog file: in $EDITOR when that variable is set and non-empty, otherwise through the
 * desktop's default handler. The browser and tui subcommands first start the board and fail if
 * that fails.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "base/desktop.h"
#include "cli/commands.h"
#include "cli/open_board.h"
#include "cli/project.h"
#include "net/daemon_client.h"
#include "tui/board.h"

namespace orvane::cli {
namespace {

Result<> runOpenBacklogCommand(const Invocation&) {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  auto path = activeTasksPath(*cwd);
  if (!path) return fail(path.error());
  const char* editor = std::getenv("EDITOR");
  // An empty EDITOR counts as unset.
  if (editor != nullptr && *editor != '\0') return desktop::runEditor(*path);
  return desktop::openTarget(*path);
}

Result<> runOpenBrowserCommand(const Invocation&) {
  auto target = startBoardCommand();
  if (!target) return fail(target.error());
  const std::string url = boardURL(*target);
  // A print failure ends the command before any browser is opened.
  if (auto r = printBoardURL(url); !r) return r;
  // The address is printed; opening it for the user is a courtesy.
  (void)desktop::openTarget(url);
  return {};
}

Result<> runOpenTUICommand(const Invocation&) {
  auto target = startBoardCommand();
  if (!target) return fail(target.error());
  // Connects to the project URL built from the target's port and slug; unlike browser, nothing is
  // printed first.
  return tui::runTerminalBoard(net::DaemonClient::projectUrl(target->port, target->slug));
}

}  // namespace

CommandSpec openCommand() {
  CommandSpec open{.name = "open",
                   .usage = "open",
                   .shortHelp = "Open the backlog, browser board, or terminal board surface",
                   .args = {ArgRule::None, 0},
                   .run = runOpenBacklogCommand};
  open.subcommands.push_back(leafCommand(
      "browser", "Open the board in your local browser (requires `/orvane-start` first)",
      runOpenBrowserCommand));
  open.subcommands.push_back(openDesktopCommand());
  open.subcommands.push_back(
      leafCommand("tui", "Open the terminal Board surface (requires `/orvane-start` first)",
                  runOpenTUICommand));
  return open;
}

}  // namespace orvane::cli
