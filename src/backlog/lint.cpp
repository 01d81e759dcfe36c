#include "backlog/lint.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "backlog/ids.h"
#include "backlog/lint_internal.h"
#include "base/files.h"
#include "base/strings.h"

namespace orvane::backlog {
namespace {

using linter::Lines;
using linter::Reporter;
using linter::splitKeyValue;

// The body's line shapes and metadata keys are fixed prefixes and character
// classes, matched here by hand: a regex engine call costs about half a
// microsecond and a task line needs a dozen, more than a 10,000-task backlog
// can afford. Each matcher names the pattern it implements. Bytes are matched
// one at a time, so invalid UTF-8 is just more bytes.

// `\s`: [\t\n\f\r ], without \v.
constexpr bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// "^[class]+$".
bool onlyChars(std::string_view s, bool (*inClass)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), inClass);
}

// "^###\s+(.+)$", for a line already known to start with "### " or to be "###".
bool isHeaderWithText(std::string_view line) { return line.size() >= 5; }

// "^- \[([ x~?])\]\s+(.+)$".
bool isTaskLine(std::string_view line) {
  return line.size() >= 7 && line.starts_with("- [") &&
         (line[3] == ' ' || line[3] == 'x' || line[3] == '~' || line[3] == '?') && line[4] == ']' &&
         isPatternSpace(line[5]);
}

// Length of the character at the start of a non-empty `s`: a well-formed
// UTF-8 sequence counts whole, any other byte alone.
size_t charLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return 2;
  if (c == 0xE0) return cont(1) && b(1) >= 0xA0 && cont(2) ? 3 : 1;
  if (c == 0xED) return cont(1) && b(1) < 0xA0 && cont(2) ? 3 : 1;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 1;
  if (c == 0xF0) return cont(1) && b(1) >= 0x90 && cont(2) && cont(3) ? 4 : 1;
  if (c == 0xF4) return cont(1) && b(1) < 0x90 && cont(2) && cont(3) ? 4 : 1;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 1;
  return 1;
}

// The status of "^- \[(.)\]\s+": one character, which may take several bytes.
std::optional<std::string_view> checkboxStatus(std::string_view line) {
  if (line.size() < 4 || !line.starts_with("- [")) return std::nullopt;
  size_t len = charLength(line.substr(3));
  size_t close = 3 + len;
  if (close + 1 >= line.size() || line[close] != ']' || !isPatternSpace(line[close + 1])) {
    return std::nullopt;
  }
  return line.substr(3, len);
}

// Successive matches of "<!--(.*?)-->": each `<!--` with the first `-->`
// after it, as inner texts.
class Comments {
 public:
  explicit Comments(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    size_t open = rest_.find("<!--");
    size_t close = open == std::string_view::npos ? open : rest_.find("-->", open + 4);
    if (close == std::string_view::npos) {
      rest_ = {};
      return std::nullopt;
    }
    std::string_view inner = rest_.substr(open + 4, close - open - 4);
    rest_.remove_prefix(close + 3);
    return inner;
  }

 private:
  std::string_view rest_;
};

// Where "(?:^|\s)<needle>" first matches at or after `from`: the needle at
// the start of the text or right after white space.
size_t findAtWordStart(std::string_view text, std::string_view needle, size_t from = 0) {
  for (size_t p = text.find(needle, from); p != std::string_view::npos;
       p = text.find(needle, p + 1)) {
    if (p == 0 || isPatternSpace(text[p - 1])) return p;
  }
  return std::string_view::npos;
}

// The capture of the first "(?:^|\s)<key>:([^\s]+)"; `keyColon` ends in ':'.
std::optional<std::string_view> fieldValue(std::string_view text, std::string_view keyColon) {
  for (size_t p = findAtWordStart(text, keyColon); p != std::string_view::npos;
       p = findAtWordStart(text, keyColon, p + 1)) {
    size_t begin = p + keyColon.size();
    size_t end = begin;
    while (end < text.size() && !isPatternSpace(text[end])) ++end;
    if (end > begin) return text.substr(begin, end - begin);
  }
  return std::nullopt;
}

// A task metadata key whose value must keep to a character class.
struct ValueRule {
  std::string_view key;
  std::string_view keyColon;
  bool (*inClass)(char);
  const char* code;
  const char* complaint;
};

constexpr ValueRule kValueRules[] = {
    {"commit", "commit:", [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); },
     "task-commit-format", "is not lowercase hex"},
    {"agent", "agent:", [](char c) { return isWordChar(c) || c == '-' || c == '.'; },
     "task-agent-format", "has invalid characters (allowed: [A-Za-z0-9_.-])"},
    {"branch", "branch:", [](char c) { return isWordChar(c) || c == '.' || c == '/' || c == '-'; },
     "task-branch-format", "has invalid characters"},
    {"tags", "tags:", [](char c) { return isWordChar(c) || c == ',' || c == '.' || c == '-'; },
     "task-tags-format", "has invalid characters (allowed: word chars, `,`, `.`, `-`)"},
};

// The body below the front matter (or the whole file), fed one line at a time.
class BodyChecker {
 public:
  explicit BodyChecker(Reporter& report) : report_(report) {}

  void line(int number, std::string_view text) {
    if (text == "###" || text.starts_with("### ")) {
      if (isHeaderWithText(text)) {
        // The comments of the header text are those after the `###`.
        headerText(number, text.substr(3));
        listSeen_ = true;
      } else {
        report_.warning(number, "header-malformed",
                        "`###` header has no text — list will be unnamed");
      }
      return;
    }
    if (isTaskLine(text)) {
      if (listSeen_) {
        taskLine(number, text);
      } else {
        report_.error(number, "task-without-list",
                      "task is not under a `###` list header and will be silently dropped");
      }
    } else if (auto status = checkboxStatus(text)) {
      report_.warning(number, "task-bad-status",
                      "checkbox `[{}]` is not a recognized status (use ` `, `~`, `?`, "
                      "or `x`); line will be skipped",
                      *status);
    }
  }

 private:
  void headerText(int number, std::string_view text) {
    Comments comments(text);
    bool first = true;
    while (auto inner = comments.next()) {
      std::string_view trimmed = trimSpace(*inner);
      bool leading = std::exchange(first, false);
      if (trimmed.empty()) continue;
      // The list's id opens the header's first comment: that is where the
      // parser writes it and where it reads it back.
      if (leading && trimmed.starts_with("id:")) {
        std::string_view rest = trimmed.substr(3);
        size_t end = 0;
        while (end < rest.size() && !isPatternSpace(rest[end])) ++end;
        std::string_view id = rest.substr(0, end);
        if (!isValidListID(id)) {
          report_.warning(number, "list-id-format",
                          "list id {} is not a run of [A-Za-z0-9_]; the parser will not "
                          "recognize it",
                          quote(id));
          continue;
        }
        trimmed = trimSpace(rest.substr(end));
        if (trimmed.empty()) continue;
      }
      headerField(number, trimmed);
    }
  }

  // A list-header comment, or what follows its leading id: `instructions:`
  // and the rest of the text.
  void headerField(int number, std::string_view text) {
    auto kv = splitKeyValue(text);
    if (!kv) {
      report_.warning(number, "list-comment-malformed",
                      "comment {} on list header is not `key:value`", quote(text));
    } else if (kv->first != "instructions") {
      report_.warning(number, "list-comment-unknown",
                      "unknown list-header field `{}` (only a leading `id:` and `instructions:` "
                      "are recognized)",
                      kv->first);
    }
  }

  void taskLine(int number, std::string_view text) {
    Comments comments(text);
    auto first = comments.next();
    if (!first) return;
    if (comments.next()) {
      report_.warning(number, "task-multiple-comments",
                      "task line has more than one `<!-- … -->` comment; only the first is "
                      "treated as metadata");
    }
    std::string_view inner = *first;
    if (inner.find(':') == std::string_view::npos) return;  // no field at all

    if (findAtWordStart(inner, "instructions:") != std::string_view::npos) {
      report_.warning(number, "task-instructions",
                      "`instructions:` belongs on a `###` list header, not a task line");
    }
    if (auto id = fieldValue(inner, "id:")) taskId(number, *id);
    for (const auto& rule : kValueRules) {
      auto value = fieldValue(inner, rule.keyColon);
      if (value && !onlyChars(*value, rule.inClass)) {
        report_.warning(number, rule.code, "{} {} {}", rule.key, quote(*value), rule.complaint);
      }
    }
    unknownFields(number, inner);
  }

  void taskId(int number, std::string_view id) {
    if (!isValidTaskID(id)) {
      report_.warning(number, "task-id-format",
                      "id {} has characters outside [A-Za-z0-9_]; the parser will not recognize it",
                      quote(id));
    }
    auto [it, inserted] = idLines_.try_emplace(id, number);
    if (!inserted) {
      report_.error(number, "task-duplicate-id", "duplicate task id {} (first seen on line {})",
                    quote(id), it->second);
    }
  }

  // Every white-space separated piece with a `:` names a field.
  void unknownFields(int number, std::string_view inner) {
    size_t pos = 0;
    while (pos < inner.size()) {
      while (pos < inner.size() && isSpace(inner[pos])) ++pos;
      size_t end = pos;
      while (end < inner.size() && !isSpace(inner[end])) ++end;
      std::string_view piece = inner.substr(pos, end - pos);
      pos = end;
      size_t colon = piece.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = piece.substr(0, colon);
      if (key == "id" || key == "commit" || key == "agent" || key == "branch" || key == "tags") {
        continue;
      }
      report_.warning(number, "task-meta-unknown-field",
                      "unknown metadata field `{}` (known: id, commit, agent, branch, tags)", key);
    }
  }

  Reporter& report_;
  bool listSeen_ = false;
  // Views into the content being linted, which outlives the checker.
  std::unordered_map<std::string_view, int> idLines_;
};

}  // namespace

namespace linter {

std::vector<Diagnostic> Reporter::take() {
  size_t dropped = droppedErrors_ + droppedWarnings_;
  if (dropped > 0) {
    kept_.push_back({droppedErrors_ > 0 ? Severity::Error : Severity::Warning, 0,
                     "too-many-diagnostics",
                     fmt::format("listing stopped after {} diagnostics; {} more not shown ({} "
                                 "error(s), {} warning(s))",
                                 kMaxDiagnostics, dropped, droppedErrors_, droppedWarnings_)});
  }
  return std::move(kept_);
}

}  // namespace linter

std::string_view severityName(Severity severity) {
  return severity == Severity::Error ? "error" : "warning";
}

std::vector<Diagnostic> lintContent(std::string_view content) {
  Reporter report;

  Lines lines(content);
  Lines body = lines;
  if (trimSpace(*lines.next()) == "---") {
    Lines afterClosing = lines;
    bool closed = false;
    while (auto l = afterClosing.next()) {
      if (trimSpace(*l) == "---") {
        closed = true;
        break;
      }
    }
    if (closed) {
      linter::checkFrontMatter(lines, afterClosing.number(), report);
      body = afterClosing;
    } else {
      report.error(1, "frontmatter-unclosed",
                   "frontmatter opens with `---` but never closes; the parser will treat the "
                   "whole file as having no frontmatter");
    }
  }

  BodyChecker bodyChecker(report);
  while (auto l = body.next()) bodyChecker.line(body.number(), *l);
  return report.take();
}

Result<std::vector<Diagnostic>> lint(const std::string& path) {
  auto content = files::readFile(path);
  if (!content) return fail(content.error().wrap("read " + path));
  return lintContent(*content);
}

bool hasErrors(const std::vector<Diagnostic>& diagnostics) {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const Diagnostic& d) { return d.severity == Severity::Error; });
}

std::string formatReport(std::string_view path, const std::vector<Diagnostic>& diagnostics) {
  if (diagnostics.empty()) return fmt::format("{}: ok\n", path);
  fmt::memory_buffer out;
  int errors = 0;
  for (const auto& d : diagnostics) {
    if (d.severity == Severity::Error) ++errors;
    if (d.line >= 1) {
      fmt::format_to(std::back_inserter(out), "{}:{}: ", path, d.line);
    } else {
      fmt::format_to(std::back_inserter(out), "{}: ", path);
    }
    fmt::format_to(std::back_inserter(out), "{}: [{}] {}\n", severityName(d.severity), d.code,
                   d.message);
  }
  fmt::format_to(std::back_inserter(out), "{} error(s), {} warning(s)\n", errors,
                 static_cast<int>(diagnostics.size()) - errors);
  return fmt::to_string(out);
}

}  // namespace orvane::backlog
