/*
 * Builds the Project a command works on and checks what orvane needs before it runs.
 * buildProjectFor resolves the home directory, parses the backlog of the main repository and makes
 * the runner its front matter names. It then fills Deps with the console UI, the debug logger, the
 * sync setting and a factory for runners of other kinds. requireConfig and requireMultiplexer are
 * independent checks with no shared state.
 */
#include "core/assembly.h"

#include <fmt/format.h>

#include <cstdio>

#include "backlog/parser.h"
#include "base/hints.h"
#include "base/paths.h"
#include "base/settings.h"
#include "core/config.h"
#include "core/console_ui.h"

namespace orvane::core {

Result<std::unique_ptr<Project>> buildProjectFor(const std::string& cwd,
                                                 const std::string& mainRepo,
                                                 const std::string& workDir,
                                                 const std::string& projectName) {
  auto home = paths::home();
  if (!home) return fail(home.error().wrap("resolve home"));
  // The backlog is always read from the main repository, even when a different work directory is
  // given.
  std::string backlogPath = paths::resolveTasksPath(mainRepo);
  auto file = backlog::parseTasks(backlogPath);
  if (!file) return fail(file.error().wrap("parse " + backlogPath));
  auto runner = runners::newRunner(file->runner);
  if (!runner) return fail(runner.error());

  Deps deps{
      .cwd = cwd,
      .mainRepo = mainRepo,
      .workDir = workDir.empty() ? mainRepo : workDir,
      .projectName = projectName,
      .home = *home,
      .runner = std::move(*runner),
      .ui = std::make_unique<ConsoleUI>(),
      .logger = newDebugLogger(*home),
      .sync = file->sync,
      .runnerFactory = [](const std::string& kind) { return runners::newRunner(kind); },
  };
  return std::make_unique<Project>(std::move(deps));
}

Result<> requireConfig(std::FILE* warnings) {
  auto home = paths::home();
  if (!home) return fail(home.error().wrap("resolve home dir"));
  auto cfg = loadConfig(*home);
  if (!cfg) return fail("no orvane config found — run `orvane init` first");
  // The warning needs three things: a recorded version, a mismatch with this binary, and a stream.
  // An empty version stays silent.
  if (!cfg->version.empty() && cfg->version != settings::kVersion && warnings != nullptr) {
    fmt::print(warnings,
               "orvane: config was written by version {} but this binary is {} — run `orvane "
               "init --update` to refresh.\n",
               cfg->version, settings::kVersion);
  }
  return {};
}

Result<> requireMultiplexer(const std::function<bool(const std::string&)>& lookPath) {
  // The names are tried in this order and the first one found ends the search.
  for (const char* name : {"cmux", "tmux", "zellij"}) {
    if (lookPath(name)) return {};
  }
  return fail(hints::missingMultiplexerMessage());
}

}  // namespace orvane::core
