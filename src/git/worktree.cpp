/*
 * Names task branches and their worktree folders, creates and removes them through git, and
 * indexes what git already has. Every use of the base directory first passes checkOwnFolder: owned
 * by this user and writable by no one else. Creation runs inside the repository's worktree lock
 * and first clears any worktree, folder or branch of the same name, so a leftover never blocks a
 * new dispatch. Removal tries every step and gathers the failures; the indexes parse git's
 * listings anew on each call.
 */
#include "git/worktree.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/filelock.h"
#include "base/files.h"
#include "base/strings.h"
#include "git/git.h"

namespace orvane::git {
namespace {

using namespace std::chrono_literals;

std::string slugged(std::string_view id, std::string_view title) {
  std::string slug = slugify(title);
  // Id "k3x9q2" with title "***" gives "k3x9q2", as the slug is empty; with "Fix login" it gives
  // "k3x9q2-fix-login".
  return slug.empty() ? std::string(id) : fmt::format("{}-{}", id, slug);
}

// rm -rf; the failure's text, if any.
std::optional<std::string> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::string refusal(const std::string& dir, const std::string& why) {
  return fmt::format("refusing {}: {}; move the repository or remove the folder", dir, why);
}

// The owner and mode rule for one file-system entry; `what` names it.
Result<> ownedAndClosed(const std::string& dir, const struct stat& st, std::string_view what) {
  // Ownership is tested first, so another user's folder is refused for its owner even when its
  // mode would fail too.
  if (st.st_uid != ::geteuid()) {
    return fail(refusal(dir, fmt::format("{}owned by uid {}", what, st.st_uid)));
  }
  // A link's own mode bits are skipped, as Linux ignores them; its target gets its own pass.
  // Masking with 07777 keeps the special bits, so a sticky world-writable folder reads "mode
  // 1777".
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refusal(
        dir, fmt::format("{}writable by group or others (mode {:04o})", what, st.st_mode & 07777)));
  }
  return {};
}

}  // namespace

Result<> checkOwnFolder(const std::string& dir) {
  struct stat link {};
  // lstat judges a symbolic link as itself before what it points to; a path that does not exist
  // yet passes, and createWorktree makes it afterwards.
  if (::lstat(dir.c_str(), &link) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(errno).wrap("stat " + dir));
  }
  if (auto own = ownedAndClosed(dir, link, S_ISLNK(link.st_mode) ? "its link is " : ""); !own) {
    return own;
  }
  if (!S_ISLNK(link.st_mode)) {
    if (!S_ISDIR(link.st_mode)) return fail(refusal(dir, "not a folder"));
    return {};
  }
  struct stat target {};
  // Follows the link; a dangling link fails here with stat's errno.
  if (::stat(dir.c_str(), &target) != 0) {
    return fail(Error::fromErrno(errno).wrap("stat " + dir));
  }
  if (!S_ISDIR(target.st_mode)) return fail(refusal(dir, "not a folder"));
  return ownedAndClosed(dir, target, "");
}

std::string taskBranchName(std::string_view id, std::string_view title) {
  return "task/" + slugged(id, title);
}

std::string worktreeBaseDir(const std::string& mainRepo, std::string_view projectName) {
  return files::joinPath(files::dirName(mainRepo), fmt::format("worktree-{}", projectName));
}

Result<std::string> repoWorktreeLockPath(const std::string& mainRepo) {
  std::string dir = files::joinPath(mainRepo, ".git");
  if (auto r = files::makeDirs(dir, 0750); !r) return fail(r.error());
  return files::joinPath(dir, "orvane-worktree.lock");
}

Result<Worktree> createWorktree(const std::string& mainRepo, const std::string& baseDir,
                                std::string_view id, std::string_view title,
                                std::string_view startPoint) {
  // The branch carries the "task/" prefix, the folder does not: branch task/k3x9q2-fix-login,
  // folder <baseDir>/k3x9q2-fix-login.
  Worktree wt{taskBranchName(id, title), files::joinPath(baseDir, slugged(id, title))};
  // Checked again once it exists: it may have been made in between.
  if (auto own = checkOwnFolder(baseDir); !own) return fail(own.error());
  if (auto r = files::makeDirs(baseDir, 0750); !r) return fail(r.error());
  if (auto own = checkOwnFolder(baseDir); !own) return fail(own.error());
  auto lock = repoWorktreeLockPath(mainRepo);
  if (!lock) return fail(lock.error());
  auto made = withFileLock(*lock, 60s, [&]() -> Result<> {
    // A registered worktree is removed by git; when git has none at the path, the plain folder is
    // deleted and prune drops stale registrations. Failures here are ignored.
    if (!gitArgv(mainRepo, {"worktree", "remove", wt.path, "--force"})) {
      removeAll(wt.path);
      (void)gitArgv(mainRepo, {"worktree", "prune"});
    }
    (void)gitArgv(mainRepo, {"branch", "-D", wt.branch});
    std::vector<std::string> add{"worktree", "add", "-b", wt.branch, wt.path};
    if (!startPoint.empty()) add.emplace_back(startPoint);
    auto r = gitArgv(mainRepo, add);
    if (!r) return fail(r.error());
    return {};
  });
  if (!made) return fail(made.error());
  return wt;
}

Result<> removeWorktree(const std::string& mainRepo, const std::string& path,
                        const std::string& branch) {
  std::vector<std::string> issues;
  if (auto r = gitArgv(mainRepo, {"worktree", "remove", path, "--force"}); !r) {
    issues.push_back("worktree remove: " + r.error().message());
  }
  // A failed git removal can leave the folder behind, so it is deleted directly and the
  // registration pruned; prune's own failure is not reported.
  if (files::exists(path)) {
    if (auto failure = removeAll(path)) issues.push_back("rm -rf: " + *failure);
    (void)gitArgv(mainRepo, {"worktree", "prune"});
  }
  if (auto r = gitArgv(mainRepo, {"branch", "-D", branch}); !r) {
    issues.push_back("branch -D: " + r.error().message());
  }
  // Checked after every attempt, so it reports only a folder that survived all of them.
  if (files::exists(path)) issues.push_back("directory still exists: " + path);
  if (issues.empty()) return {};
  return fail("worktree cleanup issues: " + join(issues, "; "));
}

std::vector<std::string> listWorktreeDirs(const std::string& baseDir) {
  std::vector<std::string> names;
  // A refused base lists nothing; a missing one passes the check but cannot be opened, which also
  // leaves the list empty. An error during iteration stops with what was read so far.
  if (!checkOwnFolder(baseDir)) return names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(baseDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> taskIDFromBranch(std::string_view branch) {
  if (!branch.starts_with("task/")) return std::nullopt;
  // The id runs from after "task/" to the first '-', or to the end when there is none:
  // "task/a1b2c3" gives "a1b2c3", "task/-x" an empty id and so nothing.
  std::string_view rest = branch.substr(5);
  std::string_view id = rest.substr(0, rest.find('-'));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::map<std::string, std::string> indexBranchesByTaskID(const std::string& mainRepo) {
  std::map<std::string, std::string> out;
  auto refs = gitArgv(mainRepo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/task/"});
  if (!refs) return out;
  for (const auto& line : splitNonEmpty(*refs)) {
    // Two branches with the same id keep the one listed last.
    if (auto id = taskIDFromBranch(line)) out[*id] = line;
  }
  return out;
}

std::map<std::string, std::string> indexWorktreesByBranch(const std::string& mainRepo) {
  std::map<std::string, std::string> out;
  auto list = gitArgv(mainRepo, {"worktree", "list", "--porcelain"});
  if (!list) return out;
  std::optional<std::string> current;
  // Porcelain output has one block per worktree: a "worktree <path>" line, then HEAD and either
  // "branch refs/heads/<name>" or "detached". Each branch line pairs with the nearest worktree
  // line above it; detached worktrees have no branch line and are left out.
  for (auto line : splitView(*list, '\n')) {
    if (line.starts_with("worktree ")) {
      current = std::string(line.substr(9));
    } else if (line.starts_with("branch ") && current) {
      std::string_view name = line.substr(7);
      if (name.starts_with("refs/heads/")) name.remove_prefix(11);
      out[std::string(name)] = *current;
    }
  }
  return out;
}

}  // namespace orvane::git
