// Front matter checks: the small YAML subset between the `---` lines.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/ids.h"
#include "backlog/lint_internal.h"
#include "base/strings.h"

namespace orvane::backlog::linter {
namespace {

// Strips one pair of matching quotes: 'a' and "a" both give a, while "tmux' keeps both marks and a
// lone quote character is too short to strip.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The front matter between the `---` lines, fed one line at a time.
class FrontMatterChecker {
 public:
  explicit FrontMatterChecker(Reporter& report) : report_(report) {}

  // Cuts at the first '#' anywhere, so "command: run #1" is checked as "command: run" and a
  // comment-only line is skipped. Indentation by a space or tab, tested on the untrimmed text,
  // marks a nested line.
  void line(int number, std::string_view raw) {
    std::string_view text = raw.substr(0, raw.find('#'));
    std::string_view trimmed = trimSpace(text);
    if (trimmed.empty()) return;
    if (text.front() == ' ' || text.front() == '\t') {
      nested(number, trimmed);
    } else {
      topLevel(number, trimmed);
    }
  }

  void finish() {
    closeEntry();
    if (!runnerSeen_) {
      report_.warning(0, "runner-missing",
                      "frontmatter has no `runner:` field; `orvane start` will error on parse");
    }
    std::vector<std::string_view> seenIds;
    for (const auto& entry : entries_) {
      if (entry.command.empty()) {
        report_.warning(0, "agent-missing-command",
                        "agent {} has no `command:`; it will be silently dropped",
                        quote(entry.id.empty() ? "<no id>" : entry.id));
      }
      // An entry without an id gets no format or duplicate check.
      if (entry.id.empty()) {
        report_.warning(0, "agent-missing-id",
                        "agent entry has no `id:`; it will be assigned `custom`");
        continue;
      }
      if (!isValidAgentID(entry.id)) {
        report_.error(entry.idLine, "agent-id-format",
                      "agent id {} does not match {}; the agent is left out of the board and "
                      "`orvane dispatch`",
                      quote(entry.id), kAgentIDRule);
      }
      // Ids are compared after unquote, so a, "a" and 'a' collide and each later entry is
      // reported. The views in seenIds point into entries_, which finish() does not change.
      if (std::find(seenIds.begin(), seenIds.end(), entry.id) != seenIds.end()) {
        report_.error(0, "agent-duplicate-id", "duplicate agent id {}", quote(entry.id));
      } else {
        seenIds.push_back(entry.id);
      }
    }
  }

 private:
  // idLine stays 0 until an id field is seen; it is the line agent-id-format reports on.
  struct AgentEntry {
    std::string id;
    int idLine = 0;
    std::string command;
  };

  // A top-level line ends any open agent entry, so indented lines after "sync: merge" no longer
  // join the last agent.
  void topLevel(int number, std::string_view text) {
    closeEntry();
    auto kv = splitKeyValue(text);
    if (!kv) {
      report_.error(number, "frontmatter-malformed",
                    "top-level frontmatter line {} is not `key: value`", quote(text));
      // Cleared so that indented lines which follow warn under an empty key rather than attach to
      // the previous key.
      key_ = {};
      return;
    }
    auto [key, value] = *kv;
    key_ = key;
    // An empty value or [] is allowed; anything else inline is an error, and indented items may
    // still follow it.
    if (key == "agents" && !value.empty() && value != "[]") {
      report_.error(number, "agents-inline-scalar",
                    "`agents:` must be either `[]` or a block sequence with `- id: …` items");
    } else if (key == "runner") {
      // Set even for an invalid value, so a bad runner gives runner-invalid but not runner-missing
      // as well.
      runnerSeen_ = true;
      std::string_view runner = unquote(value);
      // The raw value is tested here, so '' passes this check and then fails the supported-name
      // check as an empty string.
      if (value.empty()) {
        report_.error(number, "runner-empty",
                      "`runner:` has no value (expected one of cmux, tmux, zellij)");
      } else if (runner != "cmux" && runner != "tmux" && runner != "zellij") {
        report_.error(number, "runner-invalid",
                      "`runner: {}` is not supported (use cmux, tmux, or zellij)", value);
      }
    }
  }

  // Indented lines count only under agents:; under any other key, or under none, they warn and are
  // ignored.
  void nested(int number, std::string_view text) {
    if (key_ != "agents") {
      report_.warning(
          number, "frontmatter-unexpected-indent",

          "indented line under `{}:` is ignored — only `agents:` accepts a nested block", key_);
      return;
    }
    // "-" or "- " opens a new entry, and text after the dash, as in "- id: a", is that entry's
    // first field; "-x" opens nothing.
    if (text == "-" || text.starts_with("- ")) {
      entries_.emplace_back();
      entryOpen_ = true;
      if (text.size() > 2) agentField(number, trimSpace(text.substr(2)));
      return;
    }
    if (!entryOpen_) {
      report_.error(number, "agents-orphan-mapping", "agents mapping line has no parent `- ` item");
      return;
    }
    agentField(number, text);
  }

  // Only reached while an entry is open, so entries_.back() exists. A repeated id or command
  // overwrites the earlier value; label is accepted and not kept.
  void agentField(int number, std::string_view text) {
    auto kv = splitKeyValue(text);
    if (!kv) {
      report_.error(number, "agent-mapping-malformed", "agent mapping line {} is not `key: value`",
                    quote(text));
      return;
    }
    auto [key, value] = *kv;
    if (key == "id") {
      entries_.back().id = unquote(value);
      entries_.back().idLine = number;
    } else if (key == "command") {
      entries_.back().command = unquote(value);
    } else if (key != "label") {
      report_.warning(number, "agent-unknown-field",
                      "unknown agent field `{}` (known: id, label, command)", key);
    }
  }

  // Later fields belong to no entry until the next `- ` item opens one.
  void closeEntry() { entryOpen_ = false; }

  Reporter& report_;
  // The last top-level key, a view into the linted text, which nested() checks against agents.
  std::string_view key_;
  bool runnerSeen_ = false;
  // Every `- ` item in order; while an entry is open, fields go to the last.
  // (A vector and a flag rather than an optional pending entry: GCC 12 warns
  // about the optional's reset in optimised builds.)
  bool entryOpen_ = false;
  std::vector<AgentEntry> entries_;
};

}  // namespace

void checkFrontMatter(Lines lines, int closing, Reporter& report) {
  FrontMatterChecker checker(report);
  while (lines.number() + 1 < closing) {
    auto line = lines.next();
    checker.line(lines.number(), *line);
  }
  checker.finish();
}

}  // namespace orvane::backlog::linter
