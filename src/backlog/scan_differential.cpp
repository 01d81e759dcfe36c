/*
 * Runs each hand-written matcher from scan.h and the grammar's RE2 pattern it mirrors on the same
 * line, and reports the first place they differ. Checks run in a fixed order (task line, list
 * header, first comment, comment removal, then the five key patterns), and the message names the
 * matcher and quotes the line.
 */
#include "backlog/scan_differential.h"

#include <fmt/format.h>

#include "backlog/grammar.h"
#include "backlog/scan.h"
#include "base/strings.h"

namespace orvane::backlog::scan {

std::string differential(std::string_view line) {
  using grammar::piece;
  using grammar::view;
  // Both captures are reused by every check below; each is read only after the match that fills it
  // has succeeded.
  re2::StringPiece a, b;

  bool reTask = RE2::FullMatch(piece(line), grammar::taskLine(), &a, &b);
  auto task = taskLine(line);
  // The status group is exactly one character, so a[0] is the whole capture.
  if (reTask != task.has_value() || (task && (task->status != a[0] || task->rest != view(b)))) {
    return "task line " + quote(line);
  }
  bool reHeader = RE2::FullMatch(piece(line), grammar::listHeader(), &a);
  auto header = listHeader(line);
  if (reHeader != header.has_value() || (header && *header != view(a))) {
    return "list header " + quote(line);
  }
  // A partial match is needed because a comment may lie anywhere in the line; metaComment searches
  // from position 0 for the same first match.
  bool reComment = RE2::PartialMatch(piece(line), grammar::metaComment(), &a);
  auto comment = metaComment(line);
  if (reComment != comment.has_value() || (comment && comment->inner != view(a))) {
    return "comment " + quote(line);
  }
  std::string removed(line);
  // GlobalReplace drops every non-overlapping match left to right, which is what removeComments
  // must reproduce, including the white space before each comment.
  RE2::GlobalReplace(&removed, grammar::anyComment(), "");
  if (removed != removeComments(line)) return "comment removal " + quote(line);

  struct Key {
    const RE2& re;
    const char* key;
    bool (*allowed)(char);
  };
  const Key keys[] = {{grammar::idKey(), "id:", isWordChar},
                      {grammar::commitKey(), "commit:", isCommitChar},
                      {grammar::agentKey(), "agent:", isAgentChar},
                      {grammar::branchKey(), "branch:", isBranchChar},
                      {grammar::tagsKey(), "tags:", isTagsChar}};
  for (const auto& k : keys) {
    // No match becomes the empty string, the same value keyValue returns when no occurrence of the
    // key is followed by an allowed character.
    std::string want = RE2::PartialMatch(piece(line), k.re, &a) ? std::string(view(a)) : "";
    if (want != keyValue(line, k.key, k.allowed)) return fmt::format("{} {}", k.key, quote(line));
  }
  return {};
}

}  // namespace orvane::backlog::scan
