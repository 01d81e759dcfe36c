/*
 * Repository steps for merging a branch, each one git call or a short sequence through gitArgv:
 * status and commit-count queries, content comparison, rebase, squash merge, conflict and index
 * checks, reset and commit. changedPaths, headCommit, sameContent, conflictedPaths and
 * missingFromIndex turn git failures into an empty or false answer; the rest return the error.
 */
#include "git/merge.h"

#include <charconv>

#include "base/strings.h"
#include "git/git.h"

namespace orvane::git {

Result<bool> hasUncommittedChanges(const std::string& dir) {
  auto status = gitArgv(dir, {"status", "--short"});
  if (!status) return fail(status.error());
  // Any line counts, untracked files included, since git status lists them by default.
  return !trimSpace(*status).empty();
}

std::vector<std::string> changedPaths(const std::string& dir) {
  std::vector<std::string> out;
  auto status = gitArgv(dir, {"status", "--porcelain"});
  if (!status) return out;
  for (auto line : splitView(*status, '\n')) {
    // Lines are two status letters, a space and the path: " M src/a.cc" gives "src/a.cc". gitArgv
    // trims only trailing newlines, so the first line's leading space survives and the offset of 3
    // holds.
    if (line.size() <= 3) continue;
    auto path = trimSpace(line.substr(3));
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

std::string headCommit(const std::string& dir) {
  return gitArgv(dir, {"rev-parse", "HEAD"}).value_or("");
}

Result<int> countCommits(const std::string& dir, const std::string& range) {
  auto count = gitArgv(dir, {"rev-list", "--count", range});
  if (!count) return fail(count.error());
  int n = 0;
  auto text = trimSpace(*count);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole trimmed text must be a number: "12" gives 12, while "12 x" or an overflowing value
  // fails.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail("unexpected output " + quote(text));
  }
  return n;
}

bool sameContent(const std::string& repo, const std::string& base, const std::string& branch,
                 const std::vector<std::string>& excluded) {
  std::vector<std::string> args{"diff", "--quiet", base, branch, "--", "."};
  for (const auto& path : excluded) args.push_back(":(exclude)" + path);
  // diff --quiet exits 1 on a difference, so any failure, an invalid ref included, reads as
  // different content.
  return gitArgv(repo, args).has_value();
}

Result<> rebaseOnto(const std::string& dir, const std::string& base) {
  auto rebased = gitArgv(dir, {"rebase", base});
  // On failure the rebase is aborted so the tree is not left mid-rebase; the abort's own result is
  // ignored and the rebase error is returned.
  if (rebased) return {};
  (void)gitArgv(dir, {"rebase", "--abort"});
  return fail(rebased.error());
}

Result<> squashMerge(const std::string& dir, const std::string& branch) {
  auto merged = gitArgv(dir, {"merge", branch, "--squash", "--allow-unrelated-histories"});
  if (!merged) return fail(merged.error());
  return {};
}

std::vector<std::string> conflictedPaths(const std::string& dir) {
  auto conflicts = gitArgv(dir, {"diff", "--name-only", "--diff-filter=U"});
  return conflicts ? splitNonEmpty(*conflicts) : std::vector<std::string>{};
}

std::vector<std::string> missingFromIndex(const std::string& dir, const std::string& base,
                                          const std::string& branch) {
  auto changed = gitArgv(dir, {"diff", "--name-only", base + "..." + branch});
  if (!changed) return {};
  std::vector<std::string> files = splitNonEmpty(*changed);
  if (files.empty()) return {};
  // One batched cat-file answers, for every file, whether the index has it
  // and whether the branch has it.
  std::string queries;
  for (const auto& file : files) queries += ":" + file + "\n" + branch + ":" + file + "\n";
  auto answers = gitArgvInput(dir, {"cat-file", "--batch-check"}, queries);
  if (!answers) return {};
  auto lines = splitView(*answers, '\n');
  // cat-file prints "<name> missing" for an absent object; a line that is absent altogether also
  // counts as not found.
  auto found = [&](size_t i) { return i < lines.size() && !lines[i].ends_with(" missing"); };
  std::vector<std::string> missing;
  for (size_t i = 0; i < files.size(); ++i) {
    // Kept when the branch has the file but the index lacks it.
    if (!found(2 * i) && found(2 * i + 1)) missing.push_back(files[i]);
  }
  return missing;
}

Result<> resetHard(const std::string& dir) {
  auto reset = gitArgv(dir, {"reset", "--hard", "HEAD"});
  if (!reset) return fail(reset.error());
  return {};
}

Result<> commitAll(const std::string& dir, const std::string& message) {
  if (auto a = gitArgv(dir, {"add", "-A"}); !a) return fail("git add: " + a.error().message());
  if (auto c = gitArgv(dir, {"commit", "--no-verify", "-m", message}); !c) {
    return fail("commit: " + c.error().message());
  }
  return {};
}

}  // namespace orvane::git
