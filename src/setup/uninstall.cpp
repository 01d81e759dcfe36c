/*
 * Finds and removes what installing the skills left under the home directory. uninstallTargets
 * turns each known runtime into targets, each with probe directories and a plan listing orvane-
 * directories or orvane-*.md files. collectUninstallPlan keeps only targets whose runtime is
 * present, then merges, sorts and de-duplicates their paths. runUninstall prints the plan, may ask
 * first, then removes each path in order.
 */
#include "setup/uninstall.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "setup/prompt.h"
#include "setup/runtimes.h"

namespace orvane::setup {
namespace {

struct Entry {
  std::string name;
  bool isDir = false;
};

// The entries of `dir` with their own type (symbolic links are not followed);
// nothing for a missing directory.
Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory gives an empty listing, so a runtime without that folder plans nothing.
    if (errno == ENOENT) return std::vector<Entry>{};
    return fail(errors::lastErrno().wrap("open " + dir));
  }
  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on error, and clearing errno first is what tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno == 0) break;
      // errno is saved before closedir, which may change it.
      Error failure = errors::lastErrno();
      ::closedir(d);
      return fail(failure.wrap("readdirent " + dir));
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Used when d_type is unknown. Like d_type, lstat reports a link as a link, so a link to a
      // directory is not counted as a directory.
      isDir = ::lstat(files::joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  return entries;
}

Result<std::vector<std::string>> matching(const std::string& dir, bool wantDir,
                                          const std::string& prefix, const std::string& suffix) {
  auto entries = listDir(dir);
  if (!entries) return fail(entries.error());
  std::vector<std::string> paths;
  for (const auto& e : *entries) {
    // An empty suffix matches every name, which is how matchingDirs ignores it.
    if (e.isDir == wantDir && e.name.starts_with(prefix) && e.name.ends_with(suffix)) {
      paths.push_back(files::joinPath(dir, e.name));
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<> removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return {};
  // Both categories carry errno values on POSIX, so the error keeps its errno form. Errors in
  // other categories keep only their message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return fail(Error::fromErrno(ec.value()));
  }
  return fail(ec.message());
}

}  // namespace

Result<std::vector<std::string>> matchingDirs(const std::string& dir, const std::string& prefix) {
  return matching(dir, true, prefix, "");
}

Result<std::vector<std::string>> matchingFiles(const std::string& dir, const std::string& prefix,
                                               const std::string& suffix) {
  return matching(dir, false, prefix, suffix);
}

std::vector<UninstallTarget> uninstallTargets() {
  std::vector<UninstallTarget> targets;
  for (const auto& rt : initRuntimes()) {
    targets.push_back({.name = rt.id,
                       .probeSubdirs = rt.probeDirs,
                       .plan = [skills = rt.skillsDir](const std::string& home) {
                         return matchingDirs(files::joinPath(home, skills), "orvane-");
                       }});
    // A runtime with commands adds a target for orvane-*.md files in its commands folder, and one
    // with a prompts folder adds another.
    if (rt.hasCommands) {
      targets.push_back({.name = rt.id + " commands",
                         .probeSubdirs = rt.probeDirs,
                         .plan = [commands = rt.commandsDir()](const std::string& home) {
                           return matchingFiles(files::joinPath(home, commands), "orvane-", ".md");
                         }});
    }
    if (!rt.promptsDir.empty()) {
      targets.push_back({.name = rt.id + " prompts",
                         .probeSubdirs = rt.probeDirs,
                         .plan = [prompts = rt.promptsDir](const std::string& home) {
                           return matchingFiles(files::joinPath(home, prompts), "orvane-", ".md");
                         }});
    }
  }
  return targets;
}

Result<std::vector<std::string>> collectUninstallPlan(const std::string& home,
                                                      const std::vector<UninstallTarget>& targets) {
  std::vector<std::string> plan;
  for (const auto& target : targets) {
    bool present = false;
    for (const auto& probe : target.probeSubdirs) {
      struct stat st {};
      // stat follows links, so a linked runtime folder counts as present. The first probe that
      // exists is enough.
      if (::stat(files::joinPath(home, probe).c_str(), &st) == 0) {
        present = true;
        break;
      }
      // Any error other than a missing path, such as a permission failure, stops the whole plan.
      if (errno != ENOENT) return fail(errors::lastErrno().wrap("probe " + target.name));
    }
    if (!present) continue;
    auto paths = target.plan(home);
    if (!paths) return fail(paths.error().wrap("plan " + target.name));
    plan.insert(plan.end(), paths->begin(), paths->end());
  }
  std::sort(plan.begin(), plan.end());
  // Runtimes that share a skills folder list the same orvane- directories. Sorting and unique
  // leave each path once, so nothing is removed twice.
  plan.erase(std::unique(plan.begin(), plan.end()), plan.end());
  return plan;
}

Result<> runUninstall(AskFirst ask, const UninstallEnv& env) {
  auto home = env.home();
  if (!home) return fail(home.error().wrap("resolve home dir"));
  auto plan = collectUninstallPlan(*home, uninstallTargets());
  if (!plan) return fail(plan.error());
  if (plan->empty()) {
    fmt::print(env.out,
               "Nothing to remove — no orvane skills installed in the detected runtimes.\n");
    return {};
  }
  fmt::print(env.out, "Will remove:\n");
  for (const auto& path : *plan) fmt::print(env.out, "   {}\n", path);

  // Without AskFirst::Yes, or when env.interactive is false, removal goes ahead with no prompt.
  if (ask == AskFirst::Yes && env.interactive) {
    fmt::print(env.out, "Proceed? [y/N] ");
    // Flushed so the prompt shows before the read blocks.
    std::fflush(env.out);
    LineReader reader(env.in);
    // End of input becomes an empty answer.
    if (!answeredYes(reader.readLine().value_or(""))) {
      fmt::print(env.out, "aborted.\n");
      return {};
    }
  }
  for (const auto& path : *plan) {
    // Stops at the first failure. Paths removed before it stay removed and have already been
    // reported.
    if (auto r = removeTree(path); !r) return fail(r.error().wrap("remove " + path));
    fmt::print(env.out, "removed: {}\n", path);
  }
  return {};
}

}  // namespace orvane::setup
