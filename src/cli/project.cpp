/*
 * Answers questions about the project from a working directory by running git rev-parse with
 * absolute path output and a 10-second limit. One query finds the top of the current worktree, the
 * other the common git directory, whose parent is the main checkout. The slug is built on the
 * first answer and the backlog path on the second.
 */
#include "cli/project.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvane::cli {
namespace {

constexpr std::chrono::seconds kRevParseLimit{10};

// git's output is trimmed of its trailing newline. A failure is wrapped with the query that was
// run.
Result<std::string> revParse(const std::string& cwd, const std::string& what) {
  auto out = proc::runChecked({"git", "-C", cwd, "rev-parse", "--path-format=absolute", what},
                              {.timeout = kRevParseLimit});
  if (!out) return fail(out.error().wrap("git rev-parse " + what));
  return std::string(trimSpace(out->out));
}

}  // namespace

Result<std::string> resolveWorkDir(const std::string& cwd) {
  return revParse(cwd, "--show-toplevel");
}

// --git-common-dir gives the main repository's git directory, even from a linked worktree. Its
// parent is the main checkout, so /src/app/.git gives /src/app.
Result<std::string> resolveMainRepo(const std::string& cwd) {
  auto common = revParse(cwd, "--git-common-dir");
  if (!common) return common;
  if (common->empty()) {
    return fail(fmt::format("git rev-parse --git-common-dir returned empty for {}", cwd));
  }
  return files::dirName(*common);
}

Result<std::string> computeSlug(const std::string& cwd) {
  auto work = resolveWorkDir(cwd);
  if (!work) return work;
  // The slug names the project in URLs: it must reach the daemon unchanged.
  return urlSafeSlug(files::baseName(*work));
}

Result<std::string> activeTasksPath(const std::string& cwd) {
  auto main = resolveMainRepo(cwd);
  if (!main) return main;
  // Symlinks are resolved first, so both the message and the returned path use the real directory.
  std::string dir = files::resolveSymlinks(*main);
  std::string path = paths::resolveTasksPath(dir);
  // Only ENOENT gets the "no tasks file" message. Any other access error is wrapped as a stat
  // failure.
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno == ENOENT) {
      return fail(
          fmt::format("no tasks file found in {} (looked for TODO.local.md, TODO.md)", dir));
    }
    return fail(errors::lastErrno().wrap("stat " + path));
  }
  return path;
}

Result<std::string> currentDir() {
  // getcwd fails when the path does not fit in PATH_MAX bytes, and that failure is wrapped.
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(errors::lastErrno().wrap("resolve cwd"));
  return std::string(buf);
}

}  // namespace orvane::cli
