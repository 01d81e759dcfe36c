/*
 * Reads and writes the machine configuration as indented key-value text, and holds the fixed table
 * of agent runtimes. serialize writes version, runner, agents and installed skills in that order,
 * and save writes that text through an atomic file once the directory exists. loadConfig reads the
 * file and passes it to parseConfig. parseConfig works line by line: it takes the current
 * top-level key as the section, gathers agent fields into one pending entry, and skips any line it
 * cannot read instead of failing.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <optional>

#include "backlog/frontmatter.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace orvane::core {
namespace {

struct KV {
  std::string key;
  std::string value;
};

// Splits at the first colon, so a value may hold further colons. Both sides are trimmed, and one
// matching pair of outer quotes is dropped. For example, `runner: "tmux"` gives value tmux, but
// `"tmux` keeps its quote because the ends differ. A line with no colon gives nothing.
std::optional<KV> splitKV(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = trimSpace(text.substr(colon + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return KV{std::string(trimSpace(text.substr(0, colon))), std::string(value)};
}

}  // namespace

// Built once, on the first call; the returned reference stays valid for the rest of the program.
const std::map<std::string, AgentRuntime>& agentRuntimes() {
  static const std::map<std::string, AgentRuntime> table = {
      {"claude",
       {"Claude", "claude --dangerously-skip-permissions {promptFile}", ".claude/skills"}},
      // A task's git data lives in the main repository, which Codex's
      // workspace sandbox keeps read-only (with every .git folder, whatever
      // --add-dir says), so only the full-access sandbox lets the agent
      // commit; no approval prompt and no background server outliving the pane.
      {"codex",
       {"Codex",
        "codex --no-daemon --sandbox danger-full-access --ask-for-approval never {promptFile}",
        ".agents/skills"}},
      // The backlog the agent flips to review is outside its worktree.
      {"opencode",
       {"Open Code",
        "OPENCODE_PERMISSION='{\"external_directory\":\"allow\"}' opencode --prompt {promptFile}",
        ".config/opencode/skills"}},
      {"pi", {"Pi", "pi {promptFile}", ".agents/skills"}},
  };
  return table;
}

std::string Config::serialize() const {
  std::string out = fmt::format("version: {}\nrunner: {}\n", version, runner);
  out += backlog::serializeAgents(agents);
  // An empty list is still written with its key as `[]`; the reader takes that line only as a
  // section header and collects nothing.
  if (skillsInstalled.empty()) {
    out += "skills_installed: []\n";
  } else {
    out += "skills_installed:\n";
    for (const auto& s : skillsInstalled) out += fmt::format("  - {}\n", s);
  }
  return out;
}

Result<> Config::save(const std::string& home) const {
  std::string dir = paths::orvaneDirOf(home);
  if (auto r = files::makeDirs(dir, 0700); !r) return fail(r.error().wrap("mkdir " + dir));
  std::string path = paths::configPath(home);
  auto file = files::AtomicFile::create(path);
  // A failed create skips both the write and the commit, and a failed write skips the commit; each
  // of these errors gets the same write prefix.
  Result<> written = file ? file->write(serialize()) : fail(file.error());
  if (written) written = file->commit();
  if (!written) return fail(written.error().wrap("write " + path));
  return {};
}

Config parseConfig(std::string_view text) {
  Config cfg;
  std::string section;
  // The agent entry being read, if one is open.
  backlog::AgentConfig pending;
  bool open = false;
  // An entry with no command is dropped here, so id and label alone never make an agent; pending
  // is reset either way.
  auto close = [&] {
    if (open && !pending.command.empty()) cfg.agents.push_back(std::move(pending));
    pending = {};
    open = false;
  };
  for (auto raw : splitView(text, '\n')) {
    // Text from the first # onward is removed. The empty check that follows also ensures raw is
    // non-empty before front() is called.
    std::string_view line = trimSpace(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    // Only a leading space marks a nested line; a tab-indented line becomes a new top-level key.
    if (raw.front() != ' ') {
      close();
      auto kv = splitKV(line);
      if (!kv) continue;
      section = kv->key;
      if (kv->key == "runner") cfg.runner = kv->value;
      if (kv->key == "version") cfg.version = kv->value;
      continue;
    }
    if (section == "agents") {
      // A "- " item opens a new entry and may carry its first field on the same line. A bare "-"
      // does not match, so it opens nothing.
      if (line.starts_with("- ")) {
        close();
        open = true;
        line = trimSpace(line.substr(2));
        if (line.empty()) continue;
      }
      if (!open) continue;
      if (auto kv = splitKV(line)) {
        if (kv->key == "id") pending.id = kv->value;
        if (kv->key == "label") pending.label = kv->value;
        if (kv->key == "command") pending.command = kv->value;
      }
    } else if (section == "skills_installed") {
      if (line.starts_with("- ")) line = trimSpace(line.substr(2));
      if (!line.empty()) cfg.skillsInstalled.emplace_back(line);
    }
  }
  // Flushes the last entry, since no later line closes it.
  close();
  return cfg;
}

Result<Config> loadConfig(const std::string& home) {
  std::string path = paths::configPath(home);
  auto text = files::readFile(path);
  if (!text) return fail(text.error().wrap("read " + path));
  return parseConfig(*text);
}

}  // namespace orvane::core
