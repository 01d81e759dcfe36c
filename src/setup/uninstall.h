// `orvane uninstall`: removes exactly what init installed into the agent
// runtimes (the orvane-* skill directories, Open Code command files and Pi
// prompt templates),
// after listing it and, at a terminal, asking. Runtime directories and
// ~/.orvane stay. Single-threaded; the streams are borrowed for the call.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/paths.h"

namespace orvane::setup {

// One place init may have written.
struct UninstallTarget {
  std::string name;  // runtime id, "<id> commands" or "<id> prompts"
  // The runtime's probe directories, relative to home: the target counts
  // when any of them exists.
  std::vector<std::string> probeSubdirs;
  std::function<Result<std::vector<std::string>>(const std::string& home)> plan;
};

// claude, codex, opencode, opencode commands, pi, pi prompts.
std::vector<UninstallTarget> uninstallTargets();

// Paths to remove for the targets whose runtime is present, sorted, each
// once. Errors: "probe %s: %w", "plan %s: %w".
Result<std::vector<std::string>> collectUninstallPlan(const std::string& home,
                                                      const std::vector<UninstallTarget>& targets);

// dir/<name> for the entries of `dir` that are directories (not symbolic
// links to one) named <prefix>*; a missing `dir` gives none.
Result<std::vector<std::string>> matchingDirs(const std::string& dir, const std::string& prefix);
// The same for entries that are not directories, named <prefix>*<suffix>.
Result<std::vector<std::string>> matchingFiles(const std::string& dir, const std::string& prefix,
                                               const std::string& suffix);

struct UninstallEnv {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  // Whether standard input is a terminal: only then is there a question.
  bool interactive = false;
  std::function<Result<std::string>()> home = paths::home;
};

enum class AskFirst { Yes, No };

// The whole command. Errors: "resolve home dir: %w", the plan's, and
// "remove %s: %w" for the first path that cannot be removed.
Result<> runUninstall(AskFirst ask, const UninstallEnv& env);

}  // namespace orvane::setup
