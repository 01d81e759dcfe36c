// `orvane init`: records the machine configuration (runner, agents, runtimes
// hosting the skills) and installs the embedded skill set into each chosen
// runtime's skills directory, plus flat command files for Open Code and
// prompt templates for Pi. At a
// terminal it asks three questions pre-filled with the current answers;
// otherwise (or with --update) it decides by itself. Single-threaded; the
// streams are borrowed for the call.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/paths.h"
#include "base/process.h"
#include "core/config.h"
#include "setup/prompt.h"
#include "setup/runtimes.h"

namespace orvane::setup {

// Whether files that already exist are replaced.
enum class Overwrite { No, Yes };

struct InitEnv {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  // Whether standard input is a terminal: the wizard runs only then.
  bool interactive = false;
  LookPath lookPath = proc::lookPath;
  std::function<Result<std::string>()> home = paths::home;
};

struct InitOptions {
  bool force = false;   // --force: overwrite existing skill files
  bool update = false;  // --update: no questions, overwrite, keep the choices
};

// The whole command. Errors: "resolve home dir: %w", applyInit's.
Result<> runInit(const InitOptions& options, const InitEnv& env);

// The three questions; `existing` pre-fills the answers. Version stays empty.
core::Config runWizard(LineReader& in, std::FILE* out, const std::string& home,
                       const std::optional<core::Config>& existing, const LookPath& lookPath);

// The existing configuration (with a default runner when it names none), or
// a fresh one: the default runner, the agents of the runtimes found on disk
// (pi when none is), those runtimes.
core::Config resolveNonInteractiveConfig(const std::string& home,
                                         const std::optional<core::Config>& existing,
                                         const LookPath& lookPath);

// Installs the skills of every runtime the configuration lists (a skills
// directory shared by two runtimes once), then saves the configuration with
// this build's version. Nothing is saved when an install fails ("<id>: %w")
// or when no runtime was installed.
Result<> applyInit(const std::string& home, Overwrite overwrite, core::Config config,
                   std::FILE* out);

// Every embedded skill file into <home>/<skillsDir>, then the command files
// when the runtime takes them. Prints one "installed:" or "skip:" line each.
// Prompt templates are installed apart (installPiPrompts): Pi shares its
// skills directory with Codex, but its templates are its own.
Result<> install(const InitRuntime& runtime, const std::string& home, Overwrite overwrite,
                 std::FILE* out);

// <dir>/<skill>.md for every skill, in the Pi prompt-template form.
Result<> installPiPrompts(const std::string& dir, Overwrite overwrite, std::FILE* out);

// <dir>/<skill>.md for every skill, in the Open Code form.
Result<> installOpenCodeCommands(const std::string& dir, Overwrite overwrite, std::FILE* out);

}  // namespace orvane::setup
