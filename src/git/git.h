// Running git for the engine: no shell, a cleaned environment (so GIT_DIR and
// friends exported by a hook cannot redirect it), time limits, and failures
// turned into errors with a fixed wording. Also the two small repository
// queries every lifecycle operation starts with. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::git {

// Recognised by identity: errors::is(err, ErrBareRepo).
extern const Error ErrBareRepo;

// The caller's environment without GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE,
// GIT_COMMON_DIR and entries holding no '='.
std::vector<std::string> cleanGitEnv();

// git <args> in `dir`; standard output exactly as written, or the run's own
// error ("exit status 128", a start failure) unwrapped.
Result<std::string> runGit(const std::string& dir, std::chrono::milliseconds limit,
                           const std::vector<std::string>& args);

// git <args> in `dir` with a 120 s limit; standard output without trailing
// newlines. Errors: "git <args>: <exit error>: <stderr>" when git ran and
// failed, "git <args>: <start error>" when it could not start.
Result<std::string> gitArgv(const std::string& dir, const std::vector<std::string>& args);
// gitArgv with `input` on git's standard input.
Result<std::string> gitArgvInput(const std::string& dir, const std::vector<std::string>& args,
                                 std::string input);

// Fails with the bare-repository explanation when git says the repository is
// bare; every other outcome, git failures included, passes.
Result<> assertNotBareRepo(const std::string& repo);

// The checked-out branch ("HEAD" when detached), or nothing.
std::optional<std::string> getCurrentBranch(const std::string& dir);

// Sets core.bare back to false when something flipped it; never fails.
void maybeFixCoreBare(const std::string& repo);

// Trimmed, non-empty lines.
std::vector<std::string> splitNonEmpty(std::string_view text);

}  // namespace orvane::git
