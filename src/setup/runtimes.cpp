/*
 * Builds, once, the list of runtimes init can install into, from core::agentRuntimes in a fixed
 * order. Each entry derives its probe folders, skills path, commands path and prompts path.
 * Detection stats the probe folders under a home. The helpers look up runtimes by id, list them,
 * and choose a default runner from the programs on PATH.
 */
#include "setup/runtimes.h"

#include <sys/stat.h>

#include "base/files.h"
#include "core/config.h"

namespace orvane::setup {

std::string InitRuntime::commandsDir() const {
  // The commands folder is a sibling of the skills folder: ".config/opencode/skills" gives
  // ".config/opencode/commands".
  return files::joinPath(files::dirName(skillsDir), "commands");
}

bool InitRuntime::presentIn(const std::string& home) const {
  for (const auto& dir : probeDirs) {
    struct stat st {};
    // Any existing entry counts, a plain file included. One existing folder is enough.
    if (::stat(files::joinPath(home, dir).c_str(), &st) == 0) return true;
  }
  return false;
}

std::vector<std::string> InitRuntime::ownDirs() const {
  std::vector<std::string> own;
  for (const auto& dir : probeDirs) {
    // Leaves out the shared skills parent, so for codex with ".agents/skills" only ".codex"
    // remains.
    if (dir != files::dirName(skillsDir)) own.push_back(dir);
  }
  return own;
}

namespace {

// Codex and Pi read the shared ~/.agents/skills, but a machine may have only
// their own folders yet.
std::vector<std::string> ownFolders(std::string_view id) {
  if (id == "codex") return {".codex"};
  if (id == "pi") return {".pi"};
  return {};
}

}  // namespace

const std::vector<InitRuntime>& initRuntimes() {
  // The list is built on first use and shared afterwards. A runtime missing from the core table,
  // or with no skill path, is left out.
  static const std::vector<InitRuntime> runtimes = [] {
    std::vector<InitRuntime> out;
    const auto& table = core::agentRuntimes();
    for (const char* id : {"claude", "codex", "opencode", "pi"}) {
      auto it = table.find(id);
      if (it == table.end() || it->second.skillInstallPath.empty()) continue;
      const std::string& skills = it->second.skillInstallPath;
      // The first probe folder is the skills parent, so any folder holding skills marks the
      // runtime as present.
      std::vector<std::string> probes{files::dirName(skills)};
      for (auto& own : ownFolders(id)) probes.push_back(std::move(own));
      out.push_back({.id = id,
                     .probeDirs = std::move(probes),
                     .skillsDir = skills,
                     .hasCommands = std::string_view(id) == "opencode",
                     .promptsDir = std::string_view(id) == "pi" ? ".pi/agent/prompts" : ""});
    }
    return out;
  }();
  return runtimes;
}

const InitRuntime* findRuntime(const std::string& id) {
  for (const auto& rt : initRuntimes()) {
    if (rt.id == id) return &rt;
  }
  return nullptr;
}

std::vector<std::string> allRuntimeIDs() {
  std::vector<std::string> ids;
  for (const auto& rt : initRuntimes()) ids.push_back(rt.id);
  return ids;
}

std::vector<std::string> availableRuntimeIDs(const std::string& home) {
  std::vector<std::string> ids;
  for (const auto& rt : initRuntimes()) {
    if (rt.presentIn(home)) ids.push_back(rt.id);
  }
  return ids;
}

std::string defaultRunner(const LookPath& lookPath) {
  // The checks run in priority order, zellij first, and zellij is also the fallback when none is
  // found.
  for (const char* name : {"zellij", "cmux", "tmux"}) {
    if (lookPath(name)) return name;
  }
  return "zellij";
}

bool isRunnerKind(const std::string& value) {
  return value == "cmux" || value == "tmux" || value == "zellij";
}

}  // namespace orvane::setup
