/*
 * Registers the lint command. It picks a backlog file, either the named path made absolute or the
 * tasks file found in the current directory, lints it, and prints the report. It fails when any
 * diagnostic has error severity; the report is printed before that check, so errors are shown even
 * when the command fails.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "backlog/lint.h"
#include "base/files.h"
#include "base/paths.h"
#include "cli/commands.h"
#include "cli/project.h"

namespace orvane::cli {
namespace {

constexpr const char* kLintLongHelp =
    "Validate the active backlog (TODO.local.md if present, else TODO.md) and\n"
    "report duplicate ids, malformed metadata, invalid task structure, and\n"
    "unsupported comment formats. Exits non-zero when any diagnostic is at\n"
    "error severity.";

// The named file, made absolute; it must exist.
Result<std::string> namedFile(const std::string& arg) {
  auto path = files::absolute(arg);
  if (!path) return fail(path.error());
  struct stat st {};
  // stat only proves the file exists; the absolute path, not the argument as typed, is returned.
  if (::stat(path->c_str(), &st) != 0) {
    // The error names both the resolved path and the original argument.
    return fail(errors::lastErrno().wrap("stat " + *path).wrap(arg));
  }
  return path;
}

// The backlog of the working directory itself: a linted file need not be in
// a repository, so no git lookup.
Result<std::string> backlogOfCwd() {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  // Symlinks are resolved, so the reported directory and the tasks path use the real location.
  std::string dir = files::resolveSymlinks(*cwd);
  std::string path = paths::resolveTasksPath(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file gets a readable message naming both candidate file names; any other stat
    // error keeps its errno.
    if (errno == ENOENT) {
      return fail(
          fmt::format("no tasks file found in {} (looked for TODO.local.md, TODO.md)", dir));
    }
    return fail(errors::lastErrno().wrap("stat " + path));
  }
  return path;
}

Result<> runLint(const Invocation& inv) {
  auto path = inv.args.empty() ? backlogOfCwd() : namedFile(inv.args[0]);
  if (!path) return fail(path.error());
  auto diagnostics = backlog::lint(*path);
  if (!diagnostics) return fail(diagnostics.error());
  fmt::print("{}", backlog::formatReport(*path, *diagnostics));
  if (backlog::hasErrors(*diagnostics)) return fail("lint: found error-severity diagnostics");
  return {};
}

}  // namespace

CommandSpec lintCommand() {
  return {.name = "lint",
          .usage = "lint [path]",
          .shortHelp = "Validate TODO.md structure and metadata; report diagnostics",
          .longHelp = kLintLongHelp,
          .args = {ArgRule::AtMost, 1},
          .run = runLint};
}

}  // namespace orvane::cli
