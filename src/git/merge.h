// The named git steps of bringing a task branch into the branch checked out
// in a work directory: the state checks before, the rebase and squash merge,
// the check of the staged result, and the commit. Each is one or two git
// runs through gitArgv, whose errors they return as they are. Stateless.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::git {

// Whether `dir` has uncommitted changes, untracked files included
// (`git status --short` printed anything).
Result<bool> hasUncommittedChanges(const std::string& dir);

// The paths `git status --porcelain` lists in `dir`, renames as git writes
// them ("old -> new"); empty when git fails.
std::vector<std::string> changedPaths(const std::string& dir);

// The commit checked out in `dir`, or "" when git cannot tell.
std::string headCommit(const std::string& dir);

// `git rev-list --count <range>` in `dir`. Error for output that is not a
// count: "unexpected output <quoted output>".
Result<int> countCommits(const std::string& dir, const std::string& range);

// Whether `branch` has the same files as `base` apart from `excluded`
// (paths relative to the repository root); false when git fails.
bool sameContent(const std::string& repo, const std::string& base, const std::string& branch,
                 const std::vector<std::string>& excluded);

// Rebases the branch checked out in `dir` onto `base`; a failed rebase is
// aborted, so `dir` is as it was, and its error returned.
Result<> rebaseOnto(const std::string& dir, const std::string& base);

// `git merge --squash` of `branch` into `dir`, unrelated histories allowed;
// nothing is committed.
Result<> squashMerge(const std::string& dir, const std::string& branch);

// The paths with merge conflicts in `dir`; empty when git fails.
std::vector<std::string> conflictedPaths(const std::string& dir);

// The files `branch` changed since it left `base` that exist on `branch` but
// are missing from the index of `dir`: what a squash merge lost on the way.
// Empty when git cannot tell.
std::vector<std::string> missingFromIndex(const std::string& dir, const std::string& base,
                                          const std::string& branch);

// Puts the work tree and index of `dir` back to HEAD.
Result<> resetHard(const std::string& dir);

// Stages everything in `dir` and commits it with `message`, hooks skipped.
// Errors: "git add: %w", "commit: %w".
Result<> commitAll(const std::string& dir, const std::string& message);

}  // namespace orvane::git
