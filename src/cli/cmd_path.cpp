/*
 * Registers the path command: its bare form only fails with a usage line, and four subcommands
 * print the active tasks path, the project slug, the daemon port or the board URL. tasks and slug
 * share printForCwd, which resolves the current directory and prints whatever the given resolver
 * returns for it.
 */
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/project.h"
#include "daemon/port.h"
#include "net/http_client.h"

namespace orvane::cli {
namespace {

// Prints what `resolve` finds for the working directory.
RunFn printForCwd(Result<std::string> (*resolve)(const std::string&)) {
  return [resolve](const Invocation&) -> Result<> {
    auto cwd = currentDir();
    if (!cwd) return fail(cwd.error());
    auto value = resolve(*cwd);
    if (!value) return fail(value.error());
    fmt::print("{}\n", *value);
    return {};
  };
}

Result<> printPort(const Invocation&) {
  fmt::print("{}\n", daemon::daemonPort());
  return {};
}

Result<> printUrl(const Invocation&) {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  const int port = daemon::daemonPort();
  // The slug lookup is given the port already computed, so the slug and the printed URL agree on
  // one port.
  auto slug = projectSlug(*cwd, {.port = [port] { return port; }});
  if (!slug) return fail(slug.error());
  // Escaped so that an odd directory name still gives a working address.
  fmt::print("http://127.0.0.1:{}/{}/\n", port, net::escapePathSegment(*slug));
  return {};
}

}  // namespace

CommandSpec pathCommand() {
  CommandSpec path{.name = "path",
                   .usage = "path",
                   .shortHelp = "Print absolute path of a runtime file",
                   .args = {ArgRule::Any, 0},
                   .run = [](const Invocation&) -> Result<> {
                     // Without a subcommand the command always fails, listing the valid names.
                     return fail("usage: orvane path tasks|slug|port|url");
                   }};
  path.subcommands.push_back(leafCommand(
      "tasks", "Print absolute path of the active backlog (TODO.local.md if present, else TODO.md)",
      printForCwd(activeTasksPath)));
  // projectSlug takes an optional second argument, so a captureless lambda adapts it to the
  // one-argument function pointer printForCwd expects.
  path.subcommands.push_back(leafCommand(
      "slug", "Print the project slug used in the board URL (basename of the main repo)",
      printForCwd([](const std::string& cwd) { return projectSlug(cwd); })));
  path.subcommands.push_back(
      leafCommand("port", "Print the daemon's stamp-derived TCP port", printPort));
  path.subcommands.push_back(
      leafCommand("url", "Print the board URL (http://127.0.0.1:<port>/<slug>/)", printUrl));
  return path;
}

}  // namespace orvane::cli
