// `orvane bug`: files an issue in the program's public tracker through the
// GitHub command-line client, with the version, the platform and the tail of
// the debug log. Never retries and writes nothing locally.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "base/process.h"
#include "setup/runtimes.h"

namespace orvane::setup {

inline constexpr std::chrono::seconds kGhLimit{30};
inline constexpr int kBugLogLines = 40;

// Runs a program to completion: standard output, standard error and the exit
// code (-1 when ended by a signal, its time limit included); an error only
// when it could not be run at all.
using BugExec = std::function<Result<proc::Output>(const std::string& name,
                                                   const std::vector<std::string>& args)>;

// The real one: no shell, a 30 s limit.
Result<proc::Output> defaultBugExec(const std::string& name, const std::vector<std::string>& args);

struct BugEnv {
  std::FILE* out = stdout;
  LookPath lookPath = proc::lookPath;
  BugExec exec = defaultBugExec;
  std::function<Result<std::string>()> home = paths::home;
};

// The arguments joined with single spaces and trimmed; the usage error
// `usage: orvane bug "<description>"` when that leaves nothing.
Result<std::string> bugDescription(const std::vector<std::string>& args);

// The first line, trimmed; "Bug report from orvane" when empty; over 72 bytes,
// cut to 71 (back to a character boundary), trailing spaces dropped, "…" added.
std::string deriveBugTitle(std::string_view description);

std::string buildBugBody(std::string_view description, std::string_view logTail);

// The last `lines` lines of the debug log, or a note saying why there are none.
std::string readBugLogTail(const std::function<Result<std::string>()>& home, int lines);

// The first trimmed line of `output` starting with the issue-link prefix, or
// the whole output trimmed.
std::string extractIssueURL(std::string_view output, std::string_view prefix);

Result<> runBug(const std::string& description, const BugEnv& env);

}  // namespace orvane::setup
