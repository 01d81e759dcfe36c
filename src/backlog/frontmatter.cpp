/*
 * Reads and writes the backlog's front matter. extractFrontmatter finds the lines between the two
 * --- markers and feeds them in order to FmReader. FmReader reads line by line, keeping the
 * current top-level key, whether its list has begun and the first item's indent, and builds a map
 * of keys. interpretFrontmatter turns that map into settings, and the serialize functions write
 * the text a new backlog starts with.
 */
#include "backlog/frontmatter.h"

#include <fmt/format.h>

#include "backlog/grammar.h"
#include "backlog/ids.h"
#include "base/hints.h"
#include "base/strings.h"

namespace orvane::backlog {
namespace {

// Strips one pair of matching outer quotes after trimming. "a' stays as it is, and no escapes are
// read.
std::string unquote(std::string_view value) {
  value = trimSpace(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// Reads the lines between the markers; none on the first malformed line.
class FmReader {
 public:
  bool feed(std::string_view raw) {
    // Everything from the first '#' on is dropped, wherever it stands.
    std::string_view line = raw.substr(0, raw.find('#'));
    if (trimSpace(line).empty()) return true;
    size_t indent = line.find_first_not_of(" \t");
    std::string_view trimmed = trimSpace(line);
    std::string key, value;

    // A top-level key resets the list state. "[]" stores an empty list, while an empty value
    // stores nothing until items follow.
    if (indent == 0) {
      if (!RE2::FullMatch(grammar::piece(line), grammar::fmTopLevel(), &key, &value)) return false;
      currentKey_ = key;
      hasList_ = false;
      hasMapping_ = false;
      itemIndent_ = -1;
      std::string_view v = trimSpace(value);
      if (v == "[]") {
        keys_[key] = FmValue{.isList = true};
      } else if (!v.empty()) {
        keys_[key] = FmValue{.scalar = unquote(v)};
      }
      return true;
    }

    if (trimmed == "-" || trimmed.starts_with("- ")) {
      if (currentKey_.empty()) return false;
      if (itemIndent_ < 0) itemIndent_ = static_cast<long>(indent);
      FmValue& slot = keys_[currentKey_];
      // The first item under a key replaces whatever the key held, such as an earlier scalar or
      // "[]".
      if (!hasList_ || !slot.isList) slot = FmValue{.isList = true};
      hasList_ = true;
      slot.items.emplace_back();
      hasMapping_ = true;
      std::string_view rest = trimSpace(trimmed.substr(1));
      if (!rest.empty()) {
        if (!RE2::FullMatch(grammar::piece(rest), grammar::fmPair(), &key, &value)) return false;
        slot.items.back()[key] = unquote(value);
      }
      return true;
    }

    // A continuation such as "    label: X" joins the last item only when it is indented deeper
    // than the first item's dash, for example 4 against 2.
    if (hasMapping_ && static_cast<long>(indent) > itemIndent_ &&
        RE2::FullMatch(grammar::piece(trimmed), grammar::fmPair(), &key, &value)) {
      keys_[currentKey_].items.back()[key] = unquote(value);
      return true;
    }
    // Any other line fails, and the whole block is then read as malformed.
    return false;
  }

  FrontMatter take() { return std::move(keys_); }

 private:
  FrontMatter keys_;
  std::string currentKey_;
  bool hasList_ = false;
  bool hasMapping_ = false;
  long itemIndent_ = -1;
};

}  // namespace

FrontMatterBlock extractFrontmatter(std::span<const std::string_view> lines) {
  if (lines.empty() || trimSpace(lines[0]) != "---") return {};
  size_t close = 1;
  while (close < lines.size() && trimSpace(lines[close]) != "---") ++close;
  if (close >= lines.size()) return {};
  FrontMatterBlock block{.bodyStart = close + 1};
  FmReader reader;
  for (size_t i = 1; i < close; ++i) {
    // On a malformed line the keys stay empty, but bodyStart still skips the block.
    if (!reader.feed(lines[i])) return block;
  }
  block.keys = reader.take();
  return block;
}

Result<ProjectSettings> interpretFrontmatter(const FrontMatter& keys) {
  ProjectSettings out;
  if (auto it = keys.find("agents"); it != keys.end() && it->second.isList) {
    for (const auto& m : it->second.items) {
      auto get = [&](const char* k) {
        auto f = m.find(k);
        return f == m.end() ? std::string() : f->second;
      };
      AgentConfig agent{get("id"), get("label"), get("command")};
      // Agents without a command are dropped. A missing id becomes "custom", and a missing label
      // becomes the id.
      if (agent.command.empty()) continue;
      if (agent.id.empty()) agent.id = "custom";
      // Its id would be typed into the chat as a word of a command, where a
      // leading '-' reads as an option: such an agent cannot be offered
      // (`orvane lint` says why).
      if (!isValidAgentID(agent.id)) continue;
      if (agent.label.empty()) agent.label = agent.id;
      out.agents.push_back(std::move(agent));
    }
  }
  // Runner is checked before sync, so a file wrong in both reports the runner. List-shaped values
  // of either key are ignored.
  if (auto it = keys.find("runner"); it != keys.end() && !it->second.isList) {
    const auto& r = it->second.scalar;
    if (r != "cmux" && r != "tmux" && r != "zellij") {
      return fail(hints::invalidRunnerMessage(r));
    }
    out.runner = r;
  }
  if (auto it = keys.find("sync"); it != keys.end() && !it->second.isList) {
    const auto& s = it->second.scalar;
    if (s != "rebase" && s != "merge") {
      return fail(fmt::format("invalid sync {}: expected rebase or merge", quote(s)));
    }
    out.sync = s;
  }
  return out;
}

std::string serializeAgents(const std::vector<AgentConfig>& agents) {
  if (agents.empty()) return "agents: []\n";
  std::string out = "agents:\n";
  for (const auto& a : agents) {
    // Values are written unquoted, as they are.
    out += fmt::format("  - id: {}\n    label: {}\n    command: {}\n", a.id, a.label, a.command);
  }
  return out;
}

std::string serializeFrontmatter(const std::vector<AgentConfig>& agents, std::string_view runner,
                                 std::string_view sync) {
  std::string out = "---\n";
  if (!runner.empty()) {
    out += fmt::format("# AgentRunner backend: cmux | tmux | zellij\nrunner: {}\n", runner);
  }
  if (!sync.empty()) {
    out += fmt::format("# Branch-sync policy: rebase | merge (absent = rebase)\nsync: {}\n", sync);
  }
  return out + serializeAgents(agents) + "---";
}

}  // namespace orvane::backlog
