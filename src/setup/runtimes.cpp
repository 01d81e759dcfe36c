#include "setup/runtimes.h"

#include <sys/stat.h>

#include "base/files.h"
#include "core/config.h"

namespace orvane::setup {

std::string InitRuntime::commandsDir() const {
  return files::joinPath(files::dirName(skillsDir), "commands");
}

const std::vector<InitRuntime>& initRuntimes() {
  static const std::vector<InitRuntime> runtimes = [] {
    std::vector<InitRuntime> out;
    const auto& table = core::agentRuntimes();
    for (const char* id : {"claude", "codex", "opencode", "pi"}) {
      auto it = table.find(id);
      if (it == table.end() || it->second.skillInstallPath.empty()) continue;
      const std::string& skills = it->second.skillInstallPath;
      out.push_back({.id = id,
                     .probeDir = files::dirName(skills),
                     .skillsDir = skills,
                     .hasCommands = std::string_view(id) == "opencode"});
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
    struct stat st {};
    if (::stat(files::joinPath(home, rt.probeDir).c_str(), &st) == 0) ids.push_back(rt.id);
  }
  return ids;
}

std::string defaultRunner(const LookPath& lookPath) {
  for (const char* name : {"zellij", "cmux", "tmux"}) {
    if (lookPath(name)) return name;
  }
  return "zellij";
}

bool isRunnerKind(const std::string& value) {
  return value == "cmux" || value == "tmux" || value == "zellij";
}

}  // namespace orvane::setup
