// Task branches and worktrees: their names, their creation under the
// per-repository worktree lock, their removal, and the indexes that map task
// ids to branches and branches to worktrees. Everything is derived from git
// and the file system at the moment of the call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::git {

// task/<id>-<slug>, or task/<id> when the title slugifies to nothing.
std::string taskBranchName(std::string_view id, std::string_view title);

// <parent of the main repository>/worktree-<project name>
std::string worktreeBaseDir(const std::string& mainRepo, std::string_view projectName);

// Whether the worktree folder `dir` is the user's own: owned by this user and
// writable by no one else (a folder that is a symbolic link: the link and
// its target both). For a repository in a shared folder (/tmp/proj) another
// user could otherwise prepare /tmp/worktree-proj and receive the worktrees,
// or plant files the agent then follows. A missing folder passes. Error:
// "refusing <dir>: owned by uid N; move the repository or remove the folder",
// or "...: writable by group or others (mode 0777); ...".
Result<> checkOwnFolder(const std::string& dir);

// <main repository>/.git/orvane-worktree.lock, creating .git (0750) if needed.
Result<std::string> repoWorktreeLockPath(const std::string& mainRepo);

struct Worktree {
  std::string branch;
  std::string path;
};

// Creates the task's branch and worktree from `startPoint` (HEAD when empty),
// first destroying a leftover worktree or branch of the same name. The base
// folder is created (0750) when missing and must pass checkOwnFolder.
Result<Worktree> createWorktree(const std::string& mainRepo, const std::string& baseDir,
                                std::string_view id, std::string_view title,
                                std::string_view startPoint);

// Removes the worktree and its branch, trying every step; the error lists
// every problem: "worktree cleanup issues: <issue>; <issue>".
Result<> removeWorktree(const std::string& mainRepo, const std::string& path,
                        const std::string& branch);

// Names of the base directory's entries in name order; empty when unreadable
// or not the user's own (checkOwnFolder).
std::vector<std::string> listWorktreeDirs(const std::string& baseDir);

// "task/a1b2c3-fix" → "a1b2c3"; nothing without the prefix or an id.
std::optional<std::string> taskIDFromBranch(std::string_view branch);

std::map<std::string, std::string> indexBranchesByTaskID(const std::string& mainRepo);
std::map<std::string, std::string> indexWorktreesByBranch(const std::string& mainRepo);

}  // namespace orvane::git
