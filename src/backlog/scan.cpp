#include "backlog/scan.h"

namespace orvane::backlog::scan {
namespace {

// "<prefix>\s+(.+)$": \s+ takes the whole white-space run but leaves .+ at
// least one character.
std::optional<std::string_view> spacedRest(std::string_view line, size_t at) {
  size_t left = line.size() - at;
  size_t ws = 0;
  while (ws < left && isReSpace(line[at + ws])) ++ws;
  if (ws == 0 || left < 2) return std::nullopt;
  return line.substr(at + std::min(ws, left - 1));
}

}  // namespace

std::optional<TaskMatch> taskLine(std::string_view line) {
  if (line.size() < 5 || !line.starts_with("- [") || line[4] != ']') return std::nullopt;
  char status = line[3];
  if (status != ' ' && status != 'x' && status != '~' && status != '?') return std::nullopt;
  auto rest = spacedRest(line, 5);
  if (!rest) return std::nullopt;
  return TaskMatch{status, *rest};
}

std::optional<std::string_view> listHeader(std::string_view line) {
  if (!line.starts_with("###")) return std::nullopt;
  return spacedRest(line, 3);
}

namespace {

// `last` is the position of the text's last "-->": knowing it keeps a line
// full of unclosed "<!--" linear instead of quadratic.
std::optional<CommentMatch> metaCommentFrom(std::string_view text, size_t from, size_t last) {
  if (last == std::string_view::npos) return std::nullopt;
  for (size_t p = text.find("<!--", from); p != std::string_view::npos;
       p = text.find("<!--", p + 1)) {
    // \s* greedy, then the shortest (.+?) after which \s*--> matches.
    size_t s = p + 4;
    while (s < text.size() && isReSpace(text[s])) ++s;
    if (last >= s + 1) {
      size_t q = text.find("-->", s + 1);
      size_t r = q;
      while (r > s + 1 && isReSpace(text[r - 1])) --r;
      return CommentMatch{p, q + 3, text.substr(s, r - s)};
    }
    // Giving one white-space character back to (.+?) lets "-->" follow at s.
    if (s > p + 4 && text.substr(s, 3) == "-->") {
      return CommentMatch{p, s + 3, text.substr(s - 1, 1)};
    }
    // Every later "<!--" starts past `last`: no "-->" can close it.
    break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommentMatch> metaComment(std::string_view text, size_t from) {
  return metaCommentFrom(text, from, text.rfind("-->"));
}

std::string removeComments(std::string_view text) {
  std::string out;
  size_t pos = 0;
  const size_t last = text.rfind("-->");
  while (auto m = metaCommentFrom(text, pos, last)) {
    size_t start = m->start;
    while (start > pos && isReSpace(text[start - 1])) --start;
    out.append(text.substr(pos, start - pos));
    pos = m->end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string keyValue(std::string_view text, std::string_view key, bool (*allowed)(char)) {
  for (size_t p = text.find(key); p != std::string_view::npos; p = text.find(key, p + 1)) {
    size_t v = p + key.size();
    size_t e = v;
    while (e < text.size() && allowed(text[e])) ++e;
    if (e > v) return std::string(text.substr(v, e - v));
  }
  return {};
}

bool isCommitChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isAgentChar(char c) { return isWordChar(c) || c == '-'; }
bool isBranchChar(char c) { return isWordChar(c) || c == '.' || c == '/' || c == '-'; }
bool isTagsChar(char c) { return isWordChar(c) || c == ',' || c == '.' || c == '-'; }

}  // namespace orvane::backlog::scan
