/*
 * Finds, rewrites and adds the metadata comment of a backlog line. findCommentSpan gives the span
 * that rewrite uses to swap the inner text, and appendComment serves lines where no span was
 * found.
 */
#include "backlog/comments.h"

namespace orvane::backlog {

std::optional<CommentSpan> findCommentSpan(std::string_view line) {
  size_t open = line.find("<!--");
  if (open == std::string_view::npos) return std::nullopt;
  // The search for the close starts past "<!--", so "<!-->" does not count as closed: its "-->"
  // starts at 2, before 4.
  size_t close = line.find("-->", open + 4);
  if (close == std::string_view::npos) return std::nullopt;
  return CommentSpan{open, close + 3};
}

std::string CommentSpan::rewrite(std::string_view line, std::string_view newInner) const {
  std::string_view old = inner(line);
  // Example: for "x <!--  id:a -->" the old inner is "  id:a ", lead is "  " and trail is " ", so
  // the new inner "id:b" gives "x <!--  id:b -->".
  size_t leadEnd = old.find_first_not_of(" \t");
  std::string_view lead = old.substr(0, leadEnd == std::string_view::npos ? old.size() : leadEnd);
  size_t trailStart = old.find_last_not_of(" \t");
  std::string_view trail = trailStart == std::string_view::npos ? old : old.substr(trailStart + 1);
  std::string out;
  out.reserve(line.size() + newInner.size());
  out.append(line.substr(0, start)).append("<!--").append(lead).append(newInner);
  out.append(trail).append("-->").append(line.substr(end));
  return out;
}

std::string appendComment(std::string_view line, std::string_view inner) {
  // An unclosed "<!--" would swallow a comment added after it, and the next
  // parse might not see the new id; the comment goes in front of it instead.
  if (size_t open = line.find("<!--"); open != std::string_view::npos) {
    std::string out(line.substr(0, open));
    out.append("<!-- ").append(inner).append(" --> ").append(line.substr(open));
    return out;
  }
  // A final \r stays at the very end, after the new comment.
  std::string_view body = line;
  std::string_view tail;
  if (body.ends_with('\r')) {
    tail = body.substr(body.size() - 1);
    body.remove_suffix(1);
  }
  std::string out(body);
  out.append(" <!-- ").append(inner).append(" -->").append(tail);
  return out;
}

}  // namespace orvane::backlog
