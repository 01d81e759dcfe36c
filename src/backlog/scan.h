// Hand-written matchers for the hot patterns of the grammar, each giving
// exactly what its RE2 pattern in grammar.h gives (leftmost-first, with
// RE2's \s = [\t\n\f\r ] and \w = [0-9A-Za-z_]) on a single line, which
// holds no '\n'. Parsing runs them on every
// line of large backlogs, where the general engine's capture search was the
// bulk of the time; the fuzz target checks them against the patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backlog/ids.h"

namespace orvane::backlog::scan {

constexpr bool isReSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
using backlog::isWordChar;

// ^- \[([ x~?])\]\s+(.+)$ : the status character and the rest.
struct TaskMatch {
  char status;
  std::string_view rest;
};
std::optional<TaskMatch> taskLine(std::string_view line);

// ^###\s+(.+)$ : the header text.
std::optional<std::string_view> listHeader(std::string_view line);

// <!--\s*(.+?)\s*--> : where the first match lies and its group.
struct CommentMatch {
  size_t start;  // at "<!--"
  size_t end;    // just after "-->"
  std::string_view inner;
};
std::optional<CommentMatch> metaComment(std::string_view text, size_t from = 0);

// The text with every match of \s*<!--\s*.+?\s*--> removed.
std::string removeComments(std::string_view text);

// The first `key` directly followed by a run of `allowed` characters, and
// that run: "id:(\w+)" is keyValue(text, "id:", isWordChar).
std::string keyValue(std::string_view text, std::string_view key, bool (*allowed)(char));

bool isCommitChar(char c);  // [a-f0-9]
bool isAgentChar(char c);   // [\w\-]
bool isBranchChar(char c);  // [\w./\-]
bool isTagsChar(char c);    // [\w,.\-]

}  // namespace orvane::backlog::scan
