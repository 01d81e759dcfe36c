/*
 * Runs git without a shell, with a cleaned environment and a time limit, through one runner with
 * two wrappings: runGit returns standard output as written and the bare run error, while gitArgv
 * and gitArgvInput strip trailing newlines and prefix errors with the command and git's standard
 * error. The repository queries build on these and treat a git failure as a pass, nothing or a
 * no-op.
 */
#include "git/git.h"

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace orvane::git {
namespace {

using namespace std::chrono_literals;

std::string describeArgs(const std::vector<std::string>& args) { return join(args, " "); }

Result<proc::Output> run(const std::string& dir, std::chrono::milliseconds limit,
                         const std::vector<std::string>& args,
                         std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Input is passed only when given, and the cleaned environment is rebuilt on each call.
  return proc::run(argv,
                   {.cwd = dir, .env = cleanGitEnv(), .timeout = limit, .input = std::move(input)});
}

}  // namespace

const Error ErrBareRepo("repository is bare");

std::vector<std::string> cleanGitEnv() {
  static constexpr std::string_view kDropped[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                                  "GIT_COMMON_DIR"};
  std::vector<std::string> out;
  // Reads the environment at call time, so variables the caller sets or unsets just before the
  // call are honoured.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    bool drop = false;
    // Compares the whole name before '=': "GIT_DIR=/r/.git" is dropped, "GIT_DIRS=1" is kept.
    for (auto name : kDropped) drop = drop || entry.substr(0, eq) == name;
    if (!drop) out.emplace_back(entry);
  }
  return out;
}

Result<std::string> runGit(const std::string& dir, std::chrono::milliseconds limit,
                           const std::vector<std::string>& args) {
  auto out = run(dir, limit, args);
  if (!out) return fail(out.error());
  // A timed-out run fails even with exit code 0; the error stays bare, e.g. "exit status 128".
  if (out->exitCode != 0 || out->timedOut) return fail(proc::describeFailure(*out, limit));
  return std::move(out->out);
}

Result<std::string> gitArgv(const std::string& dir, const std::vector<std::string>& args) {
  return gitArgvInput(dir, args, {});
}

Result<std::string> gitArgvInput(const std::string& dir, const std::vector<std::string>& args,
                                 std::string input) {
  constexpr auto kLimit = 120s;
  // Empty input means no standard input at all, so gitArgvInput with "" behaves like gitArgv.
  auto out = run(dir, kLimit, args,
                 input.empty() ? std::nullopt : std::optional<std::string>(std::move(input)));
  if (!out) return fail(out.error().wrap("git " + describeArgs(args)));
  if (out->exitCode != 0 || out->timedOut) {
    Error exit(proc::describeFailure(*out, kLimit));
    return fail(
        Error(fmt::format("git {}: {}: {}", describeArgs(args), exit.message(), out->err), exit));
  }
  // Only '\n' is stripped below; a trailing '\r' or space stays.
  std::string text = std::move(out->out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Result<> assertNotBareRepo(const std::string& repo) {
  auto out = runGit(repo, 10s, {"rev-parse", "--is-bare-repository"});
  // A failing git, such as one run outside a repository, never counts as bare.
  if (out && trimSpace(*out) == "true") {
    return fail(Error(
        fmt::format("local repo at {} is unexpectedly bare (.git/config has core.bare = true). "
                    "This is often set by an editor background process (e.g. VS Code "
                    "merge-base) — check .git/config for a vscode-merge-base line. Run `git "
                    "config core.bare false` in that directory and try again",
                    repo),
        ErrBareRepo));
  }
  return {};
}

std::optional<std::string> getCurrentBranch(const std::string& dir) {
  auto out = runGit(dir, 30s, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return std::nullopt;
  auto name = trimSpace(*out);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void maybeFixCoreBare(const std::string& repo) {
  // git config exits non-zero for an unset key, so an absent core.bare changes nothing; the second
  // call's failure is ignored.
  auto out = gitArgv(repo, {"config", "--local", "core.bare"});
  if (out && trimSpace(*out) == "true") {
    (void)gitArgv(repo, {"config", "--local", "core.bare", "false"});
  }
}

std::vector<std::string> splitNonEmpty(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : splitView(text, '\n')) {
    auto t = trimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace orvane::git
