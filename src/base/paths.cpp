/*
 * Works out the home directory from ORVANE_HOME or HOME, the per-user .orvane paths under it, and
 * which backlog file name a directory uses.
 */
#include "base/paths.h"

#include <cstdlib>

#include "base/files.h"

namespace orvane::paths {

Result<std::string> home() {
  const char* override = std::getenv("ORVANE_HOME");
  // An empty ORVANE_HOME counts as unset, and so does an empty HOME.
  if (override != nullptr && *override != '\0') return std::string(override);
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return std::string(h);
  return fail("$HOME is not defined");
}

std::string resolveTasksFilename(const std::string& dir) {
  return files::exists(files::joinPath(dir, kLocalTasksFile)) ? kLocalTasksFile : kTasksFile;
}

std::string resolveTasksPath(const std::string& dir) {
  return files::joinPath(dir, resolveTasksFilename(dir));
}

std::string orvaneDirOf(const std::string& home) { return files::joinPath(home, ".orvane"); }
std::string debugLogPath(const std::string& home) {
  return files::joinPath(orvaneDirOf(home), "debug.log");
}
std::string configPath(const std::string& home) {
  return files::joinPath(orvaneDirOf(home), "config.yaml");
}

Result<std::string> orvaneDir() {
  auto h = home();
  // The error from home() is wrapped, giving "resolve home dir: $HOME is not defined".
  if (!h) return fail(h.error().wrap("resolve home dir"));
  return orvaneDirOf(*h);
}

}  // namespace orvane::paths
