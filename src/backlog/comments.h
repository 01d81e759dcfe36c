// Editing the one HTML comment of a backlog line that carries metadata
// (`<!-- id:k3x9q2 agent:claude -->`), keeping the developer's spacing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::backlog {

// The first `<!--` and the first `-->` after it.
struct CommentSpan {
  size_t start = 0;  // at "<!--"
  size_t end = 0;    // just after "-->"

  [[nodiscard]] std::string_view inner(std::string_view line) const {
    return line.substr(start + 4, end - 3 - (start + 4));
  }
  // The line with the comment's inner text replaced by `newInner`, keeping
  // the runs of spaces and tabs that opened and closed the old inner text.
  [[nodiscard]] std::string rewrite(std::string_view line, std::string_view newInner) const;
};

std::optional<CommentSpan> findCommentSpan(std::string_view line);

// For a line without a comment span: the line followed by " <!-- <inner> -->",
// inserted before a final \r so a CRLF line keeps its line end. When the line
// holds an unclosed "<!--", the new comment goes just before it.
std::string appendComment(std::string_view line, std::string_view inner);

}  // namespace orvane::backlog
