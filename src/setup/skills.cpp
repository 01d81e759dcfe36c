/*
 * Serves the skill files compiled into the program and rewrites a skill's text for runtimes that
 * take it in other forms. skillFiles copies the embedded tree and sorts it by walkOrder, and
 * skillNames depends on that order, while skillText scans the unsorted tree directly. Both strip
 * forms first turn CR LF into LF and then filter the front matter through keepFrontMatterLines.
 */
#include "setup/skills.h"

#include <algorithm>

#include "base/strings.h"

namespace orvane::setup {
namespace {

// Path order of a walk that visits each directory's entries by name: compare
// element by element, so "a/x" comes before "a-b/x".
bool walkOrder(std::string_view a, std::string_view b) {
  // Plain string order would put "a-b/x" first, since '-' sorts before '/'. Compared element by
  // element, "a" against "a-b", the prefix "a" wins, so "a/x" comes first.
  auto pa = splitView(a, '/'), pb = splitView(b, '/');
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The text with only the front-matter lines `keep` accepts; text without a
// closed front matter unchanged.
template <class Keep>
std::string keepFrontMatterLines(std::string_view content, Keep keep) {
  if (!content.starts_with("---\n")) return std::string(content);
  size_t close = content.find("\n---\n");
  if (close == std::string_view::npos) return std::string(content);
  // The front matter's lines, each with its line end: from after the opening
  // line up to and including the newline before the closing "---".
  std::string_view front = content.substr(4, close + 1 - 4);
  std::string out = "---\n";
  for (size_t pos = 0; pos < front.size();) {
    // Every line in front ends with a newline, since front stops just after one, so find never
    // returns npos here.
    size_t end = front.find('\n', pos) + 1;
    std::string_view line = front.substr(pos, end - pos);
    if (keep(line)) out.append(line);
    pos = end;
  }
  out.append(content.substr(close + 1));
  return out;
}

}  // namespace

std::vector<embedded::TreeFile> skillFiles() {
  auto tree = embedded::skillTree;
  std::vector<embedded::TreeFile> files(tree.begin(), tree.end());
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return walkOrder(a.path, b.path); });
  return files;
}

std::vector<std::string> skillNames() {
  std::vector<std::string> names;
  for (const auto& f : skillFiles()) {
    size_t slash = f.path.find('/');
    if (slash == std::string_view::npos) continue;
    std::string name(f.path.substr(0, slash));
    // Walk order keeps each directory's files together, so comparing with the last name is enough
    // to drop repeats. Top-level files without a slash name no skill.
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

std::string_view skillText(std::string_view name) {
  for (const auto& f : embedded::skillTree) {
    // 9 is the length of "/SKILL.md". With the prefix and suffix checks, only the exact directory
    // matches, not a longer name that starts the same way.
    if (f.path.size() == name.size() + 9 && f.path.starts_with(name) &&
        f.path.substr(name.size()) == "/SKILL.md") {
      return f.data;
    }
  }
  return {};
}

std::string stripForOpenCode(std::string_view content) {
  std::string text = replaceAll(content, "\r\n", "\n");
  // The cut comes before the other steps. For example, "# T\n\nkeep\n \t\n<marker>..." is cut to
  // "# T\n\nkeep\n", and after stripFirstH1 it ends as "keep\n".
  if (size_t cut = text.find(kOpenCodeCutoff); cut != std::string::npos) {
    text = std::string(trimRight(std::string_view(text).substr(0, cut), " \t\n")) + "\n";
  }
  return stripFirstH1(stripNameFrontmatter(text));
}

std::string stripForPi(std::string_view content) {
  std::string text = replaceAll(content, "\r\n", "\n");
  return keepFrontMatterLines(
      text, [](std::string_view line) { return line.starts_with("description:"); });
}

std::string stripNameFrontmatter(std::string_view content) {
  return keepFrontMatterLines(content,
                              [](std::string_view line) { return !line.starts_with("name: "); });
}

std::string stripFirstH1(std::string_view content) {
  for (size_t pos = 0; pos < content.size();) {
    size_t end = content.find('\n', pos);
    // The space is required, so "#" and "#x" lines are passed over. The heading and every blank
    // line right after it are removed.
    if (content.substr(pos).starts_with("# ")) {
      size_t after = end == std::string_view::npos ? content.size() : end;
      while (after < content.size() && content[after] == '\n') ++after;
      return std::string(content.substr(0, pos)).append(content.substr(after));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::string(content);
}

}  // namespace orvane::setup
