/*
 * Runs init. runInit resolves the home directory and loads any existing configuration. It then
 * runs the wizard at a terminal without --update, or decides the configuration by itself, and
 * hands the result to applyInit. applyInit walks the chosen runtime ids, installs each skills
 * directory and prompts directory once even when runtimes share it, and saves the configuration
 * stamped with this build's version only after at least one runtime was installed. Every file goes
 * through writeTarget, which honours Overwrite and prints one line per file.
 */
#include "setup/init.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "setup/skills.h"

namespace orvane::setup {
namespace {

constexpr std::string_view kNoRuntimes =
    "no supported runtimes detected (Claude Code, Open Code, Pi, Codex)";

// The agent entry for a known runtime id, with its label and default command.
std::optional<backlog::AgentConfig> agentFor(const std::string& id) {
  // Ids absent from the runtime table give no agent, so callers drop them.
  const auto& table = core::agentRuntimes();
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return backlog::AgentConfig{
      .id = id, .label = it->second.label, .command = it->second.dispatchCommand};
}

// Writes `data` to `target` unless it exists and may not be replaced. The
// file appears whole or not at all (temporary file, then rename).
Result<> writeTarget(const std::string& target, std::string_view data, Overwrite overwrite,
                     std::FILE* out) {
  // stat sorts three cases: the file exists (skipped unless overwriting), the file is absent
  // (ENOENT, so it is written), or any other error, which fails.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (overwrite == Overwrite::No) {
      fmt::print(out, "skip:      {} (already exists; --force to overwrite)\n", target);
      return {};
    }
  } else if (errno != ENOENT) {
    return fail(errors::lastErrno().wrap("stat " + target));
  }
  if (auto r = files::makeDirs(files::dirName(target), 0700); !r) return r;
  auto file = files::AtomicFile::create(target);
  // Create, write and commit failures all come out as "write <target>: ...", and commit runs only
  // after a successful write.
  Result<> written = file ? file->write(data) : fail(file.error());
  if (written) written = file->commit();
  if (!written) return fail(written.error().wrap("write " + target));
  fmt::print(out, "installed: {}\n", target);
  return {};
}

// The agents to offer by default: one per runtime found on disk, in table
// order; pi when none is (the table's agent that needs no account set-up).
std::vector<std::string> defaultAgentIDs(const std::string& home) {
  std::vector<std::string> ids;
  // Only runtimes with an entry in the agent table yield an agent; other detected runtimes are
  // skipped here.
  for (const auto& id : availableRuntimeIDs(home)) {
    if (core::agentRuntimes().contains(id)) ids.push_back(id);
  }
  if (ids.empty()) ids.push_back("pi");
  return ids;
}

// Every skill as <dir>/<skill>.md in the form `transform` makes.
Result<> installFlatFiles(const std::string& dir, std::string (*transform)(std::string_view),
                          Overwrite overwrite, std::FILE* out) {
  if (auto r = files::makeDirs(dir, 0700); !r) return r;
  // Example: skill orvane-start becomes <dir>/orvane-start.md. An empty embedded text fails the
  // whole install before that file is written.
  for (const auto& name : skillNames()) {
    std::string_view text = skillText(name);
    if (text.empty()) {
      return fail(fmt::format("read embedded {}/SKILL.md: file does not exist", name));
    }
    auto target = files::joinPath(dir, name + ".md");
    if (auto r = writeTarget(target, transform(text), overwrite, out); !r) return r;
  }
  return {};
}

}  // namespace

Result<> runInit(const InitOptions& options, const InitEnv& env) {
  auto home = env.home();
  if (!home) return fail(home.error().wrap("resolve home dir"));
  std::optional<core::Config> existing;
  // A configuration that fails to load is treated as absent; its error is dropped.
  if (auto loaded = core::loadConfig(*home)) existing = std::move(*loaded);

  // --update skips the questions even at a terminal.
  if (!options.update && env.interactive) {
    LineReader reader(env.in);
    core::Config config = runWizard(reader, env.out, *home, existing, env.lookPath);
    return applyInit(*home, options.force ? Overwrite::Yes : Overwrite::No, std::move(config),
                     env.out);
  }
  core::Config config = resolveNonInteractiveConfig(*home, existing, env.lookPath);
  // An update refreshes every installed skill file: that is its point.
  const bool overwrite = options.force || options.update;
  return applyInit(*home, overwrite ? Overwrite::Yes : Overwrite::No, std::move(config), env.out);
}

core::Config runWizard(LineReader& in, std::FILE* out, const std::string& home,
                       const std::optional<core::Config>& existing, const LookPath& lookPath) {
  // Defaults come from PATH and the disk; each non-empty field of the existing configuration
  // replaces its default.
  std::string runner = defaultRunner(lookPath);
  std::vector<std::string> agents = defaultAgentIDs(home);
  std::vector<std::string> skills = availableRuntimeIDs(home);
  if (existing) {
    if (!existing->runner.empty()) runner = existing->runner;
    if (!existing->agents.empty()) {
      agents.clear();
      for (const auto& a : existing->agents) agents.push_back(a.id);
    }
    if (!existing->skillsInstalled.empty()) skills = existing->skillsInstalled;
  }

  core::Config config;
  std::string answer = promptLine(in, out, "Runner backend (cmux/tmux/zellij)", runner);
  // An answer that is not a runner kind falls back to the pre-filled runner instead of being
  // rejected.
  config.runner = isRunnerKind(answer) ? answer : runner;

  std::vector<std::string> known;
  // Sorted so the list in the question is the same on every run.
  for (const auto& [id, runtime] : core::agentRuntimes()) known.push_back(id);
  std::sort(known.begin(), known.end());
  for (const auto& id :
       promptList(in, out, "Agents to enable (" + join(known, ", ") + ")", agents)) {
    // An agent the developer already has keeps its label and command (they
    // may have edited them, or added it themselves); a new one comes from the
    // table; ids neither knows are dropped.
    std::optional<backlog::AgentConfig> agent;
    if (existing) {
      auto it = std::find_if(existing->agents.begin(), existing->agents.end(),
                             [&](const auto& a) { return a.id == id; });
      if (it != existing->agents.end()) agent = *it;
    }
    if (!agent) agent = agentFor(id);
    // An id given twice would offer the same agent twice.
    bool seen = std::any_of(config.agents.begin(), config.agents.end(),
                            [&](const auto& a) { return a.id == id; });
    if (agent && !seen) config.agents.push_back(*agent);
  }

  // The answer is kept as given; applyInit later skips ids that findRuntime does not know.
  config.skillsInstalled =
      promptList(in, out, "Install skills into (" + join(allRuntimeIDs(), ", ") + ")", skills);
  return config;
}

core::Config resolveNonInteractiveConfig(const std::string& home,
                                         const std::optional<core::Config>& existing,
                                         const LookPath& lookPath) {
  if (existing) {
    // Copied whole, version included; applyInit overwrites the version before saving.
    core::Config config = *existing;
    if (config.runner.empty()) config.runner = defaultRunner(lookPath);
    return config;
  }
  core::Config config;
  config.runner = defaultRunner(lookPath);
  for (const auto& id : defaultAgentIDs(home)) {
    if (auto agent = agentFor(id)) config.agents.push_back(*agent);
  }
  config.skillsInstalled = availableRuntimeIDs(home);
  return config;
}

Result<> applyInit(const std::string& home, Overwrite overwrite, core::Config config,
                   std::FILE* out) {
  // Example: pi and codex share a skills directory. With [codex, pi], codex installs it and
  // counts; pi finds it done but still installs its prompts and counts. With [pi, codex], pi does
  // both, and codex does nothing and is not counted.
  std::set<std::string> doneDirs;
  int installed = 0;
  for (const auto& id : config.skillsInstalled) {
    const InitRuntime* runtime = findRuntime(id);
    if (runtime == nullptr) continue;
    Result<> r;
    bool did = false;
    if (doneDirs.insert(runtime->skillsDir).second) {
      r = install(*runtime, home, overwrite, out);
      did = true;
    }
    if (r && !runtime->promptsDir.empty() && doneDirs.insert(runtime->promptsDir).second) {
      r = installPiPrompts(files::joinPath(home, runtime->promptsDir), overwrite, out);
      did = true;
    }
    // Files already written stay on disk, but the configuration is not saved.
    if (!r) return fail(r.error().wrap(id));
    if (did) ++installed;
  }
  // Also reached when the list is empty or names only unknown ids.
  if (installed == 0) return fail(std::string(kNoRuntimes));
  config.version = settings::kVersion;
  if (auto r = config.save(home); !r) return r;
  fmt::print(out, "config:    {}\n", paths::configPath(home));
  return {};
}

Result<> install(const InitRuntime& runtime, const std::string& home, Overwrite overwrite,
                 std::FILE* out) {
  const std::string root = files::joinPath(home, runtime.skillsDir);
  for (const auto& file : skillFiles()) {
    if (auto r = writeTarget(files::joinPath(root, file.path), file.data, overwrite, out); !r) {
      return r;
    }
  }
  // Only runtimes flagged with hasCommands get the Open Code command files, in their commandsDir.
  if (!runtime.hasCommands) return {};
  return installOpenCodeCommands(files::joinPath(home, runtime.commandsDir()), overwrite, out);
}

Result<> installOpenCodeCommands(const std::string& dir, Overwrite overwrite, std::FILE* out) {
  return installFlatFiles(dir, stripForOpenCode, overwrite, out);
}

Result<> installPiPrompts(const std::string& dir, Overwrite overwrite, std::FILE* out) {
  return installFlatFiles(dir, stripForPi, overwrite, out);
}

}  // namespace orvane::setup
