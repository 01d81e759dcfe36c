/*
 * Turns backlog text into lists and tasks and, when ids or image references had to be added, into
 * the text to write back. Parser splits the content into line views and reads the front matter. It
 * then classifies body lines in order: a list header opens a list, a '#' or '##' heading closes
 * it, and a task line joins the open list, with the quote lines under it as its description.
 * Missing ids are queued and injected only after the scan, then the lines are joined again.
 * parseTasks does all of this under the backlog lock and replaces the file only when the text
 * changed.
 */
#include "backlog/parser.h"

#include <deque>

#include "backlog/comments.h"
#include "backlog/frontmatter.h"
#include "backlog/grammar.h"
#include "backlog/ids.h"
#include "backlog/images.h"
#include "backlog/scan.h"
#include "backlog/writer.h"
#include "base/files.h"
#include "base/strings.h"

namespace orvane::backlog {
namespace {

// A line that needs a generated id; applied only after the whole body is scanned, so every line is
// classified from its text as read.
struct IdMigration {
  size_t lineIndex;
  std::string id;
};

bool isQuoteLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  return i < line.size() && line[i] == '>';
}

// The line without "^\s*> ?".
std::string_view quoteText(std::string_view line) {
  // Expects a quote line: the increment skips its '>' and then at most one space, so ">  third  "
  // gives " third  ".
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  ++i;  // '>'
  if (i < line.size() && line[i] == ' ') ++i;
  return line.substr(std::min(i, line.size()));
}

using grammar::piece;
using grammar::view;

class Parser {
 public:
  // Splitting on '\n' alone leaves any '\r' at the end of each line, which is how CRLF text
  // survives the round trip.
  Parser(std::string_view content, const ImageCopier& copyImage)
      : lines_(splitView(content, '\n')), copyImage_(copyImage) {}

  Result<ParsedContent> run() {
    // bodyStart is used whether or not keys came out; an invalid runner or sync fails here, before
    // any line is scanned or rewritten.
    auto block = extractFrontmatter(lines_);
    if (block.keys) {
      auto settings = interpretFrontmatter(*block.keys);
      if (!settings) return fail(settings.error());
      file_.agents = std::move(settings->agents);
      file_.runner = std::move(settings->runner);
      file_.sync = std::move(settings->sync);
    }
    for (size_t i = block.bodyStart; i < lines_.size(); ++i) handleLine(i);
    closeList();

    // A deque keeps earlier elements in place on push_back, so views already pointing into
    // storage_ stay valid.
    for (const auto& m : migrations_) {
      storage_.push_back(injectID(lines_[m.lineIndex], m.id));
      lines_[m.lineIndex] = storage_.back();
    }
    ParsedContent out;
    // Only a queued id or a rewritten image reference counts; otherwise content is left empty and
    // nothing is to be written.
    out.changed = !migrations_.empty() || rewrote_;
    if (out.changed) {
      size_t total = 0;
      for (auto l : lines_) total += l.size() + 1;
      out.content.reserve(total);
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) out.content.push_back('\n');
        out.content.append(lines_[i]);
      }
    }
    for (const auto& list : file_.lists) {
      for (const auto& t : list.tasks) {
        ++file_.totalCount;
        if (t.status == Status::Done) ++file_.completedCount;
      }
    }
    out.file = std::move(file_);
    return out;
  }

 private:
  void closeList() {
    if (open_) file_.lists.push_back(std::move(*open_));
    open_.reset();
  }

  void handleLine(size_t i) {
    std::string_view line = lines_[i];
    // A list header is tried first; any other line starting with "# " or "## " closes the list so
    // later tasks are dropped, while '####' or a bare '###' leaves it open.
    if (!line.empty() && line[0] == '#') {
      if (auto header = scan::listHeader(line)) {
        closeList();
        open_ = newListFromHeader(*header, i);
        return;
      }
      if (line.starts_with("# ") || line.starts_with("## ")) {
        closeList();
        return;
      }
    }
    if (!open_) return;
    if (auto task = scan::taskLine(line)) appendTask(i, line, task->status, task->rest);
  }

  TaskList newListFromHeader(std::string_view header, size_t index) {
    TaskList list;
    std::string_view nameText = header;
    std::string cut;
    // Only the first comment is cut from the name. Within it, text after "instructions:" (13
    // characters) is the instructions, and the id is searched only before that, so "instructions:
    // use id:zz here" yields no id.
    if (auto span = findCommentSpan(header)) {
      cut = std::string(header.substr(0, span->start)) + std::string(header.substr(span->end));
      nameText = cut;
      std::string_view inner = trimSpace(span->inner(header));
      std::string_view searched = inner;
      if (auto p = inner.find("instructions:"); p != std::string_view::npos) {
        list.instructions = std::string(trimSpace(inner.substr(p + 13)));
        searched = inner.substr(0, p);
      }
      list.id = scan::keyValue(searched, "id:", scan::isWordChar);
    }
    re2::StringPiece name = piece(trimSpace(nameText));
    // One list-number prefix is stripped: "12.   Twelve" gives "Twelve", while "1.2 Dotted" gives
    // "2 Dotted".
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
      RE2::Consume(&name, grammar::listNumber());
    }
    list.name = std::string(trimSpace(view(name)));
    if (list.id.empty()) {
      list.id = newID();
      migrations_.push_back({index, list.id});
    }
    return list;
  }

  void appendTask(size_t index, std::string_view line, char statusChar, std::string_view rest) {
    Task task;
    rest = trimSpace(rest);
    // The metadata comes from the first comment and the title is the text with comments removed:
    // "Two <!-- id:t1 --> comments <!-- id:t2 -->" gives title "Two comments" and id t1.
    if (auto comment = scan::metaComment(rest)) {
      task.title = std::string(trimSpace(scan::removeComments(rest)));
      readMetadata(comment->inner, task);
    } else {
      task.title = std::string(rest);
    }
    if (task.id.empty()) {
      task.id = newID();
      migrations_.push_back({index, task.id});
    }

    re2::StringPiece title = piece(task.title);
    re2::StringPiece marker;
    // Priority comes from the marker length, three for High and two for Medium; when the pattern
    // does not match, as with "!!!! Loud", the title keeps its bangs and priority stays Low.
    if (!title.empty() && title[0] == '!' &&
        RE2::Consume(&title, grammar::priorityMarker(), &marker)) {
      task.priority = marker.size() == 3   ? Priority::High
                      : marker.size() == 2 ? Priority::Medium
                                           : Priority::Low;
    }
    if (!title.empty() && title[0] >= '0' && title[0] <= '9') {
      RE2::Consume(&title, grammar::numberPrefix());
    }
    task.title = std::string(view(title));

    task.description = captureDescription(index + 1);
    task.status = statusChar == '?'   ? Status::Review
                  : statusChar == 'x' ? Status::Done
                  : statusChar == '~' ? Status::Doing
                                      : Status::Todo;
    task.list = open_->name;
    task.rawLine = std::string(line);
    task.lineNumber = static_cast<int>(index) + 1;
    open_->tasks.push_back(std::move(task));
  }

  // Each key is read with its own character set, and a missing key leaves its field empty; empty
  // tag pieces are dropped, so "ui,,auth" gives ui and auth.
  static void readMetadata(std::string_view inner, Task& task) {
    task.id = scan::keyValue(inner, "id:", scan::isWordChar);
    task.commitHash = scan::keyValue(inner, "commit:", scan::isCommitChar);
    task.agent = scan::keyValue(inner, "agent:", scan::isAgentChar);
    task.branch = scan::keyValue(inner, "branch:", scan::isBranchChar);
    std::string tags = scan::keyValue(inner, "tags:", scan::isTagsChar);
    for (auto tag : splitView(tags, ',')) {
      if (!tag.empty()) task.tags.emplace_back(tag);
    }
  }

  std::string captureDescription(size_t start) {
    // The description is the run of quote lines after the task. Blank lines may sit inside it, the
    // first other non-blank line ends the scan, and blank lines after the last quote are left out.
    size_t first = 0, last = 0;
    bool found = false;
    for (size_t j = start; j < lines_.size(); ++j) {
      if (isQuoteLine(lines_[j])) {
        if (!found) first = j;
        found = true;
        last = j;
      } else if (!trimSpace(lines_[j]).empty()) {
        break;
      }
    }
    if (!found) return {};
    // Image references are rewritten in lines_ before the text is built, so the description and
    // the written file carry the same replacement.
    for (size_t j = start; j <= last; ++j) {
      if (!isQuoteLine(lines_[j]) || lines_[j].find("![") == std::string_view::npos) continue;
      if (auto rewritten = rewriteImageRefs(lines_[j], copyImage_)) {
        storage_.push_back(std::move(*rewritten));
        lines_[j] = storage_.back();
        rewrote_ = true;
      }
    }
    std::string out;
    for (size_t j = first; j <= last; ++j) {
      if (j > first) out.push_back('\n');
      if (isQuoteLine(lines_[j])) out.append(quoteText(lines_[j]));
    }
    return out;
  }

  std::vector<std::string_view> lines_;
  std::deque<std::string> storage_;  // owns rewritten lines; stable addresses
  const ImageCopier& copyImage_;
  TaskFile file_;
  std::optional<TaskList> open_;
  std::vector<IdMigration> migrations_;
  bool rewrote_ = false;
};

}  // namespace

// With a comment present, the id goes first in its trimmed inner text, followed by one space when
// old text remains: "<!--agent:x-->" becomes "<!--id:k3x9q2 agent:x-->" and "<!---->" becomes
// "<!--id:k3x9q2-->".
std::string injectID(std::string_view line, std::string_view id) {
  auto span = findCommentSpan(line);
  if (!span) return appendComment(line, "id:" + std::string(id));
  std::string inner = "id:" + std::string(id);
  std::string_view old = trimSpace(span->inner(line));
  if (!old.empty()) inner.append(" ").append(old);
  return span->rewrite(line, inner);
}

Result<ParsedContent> parseContent(std::string_view content, const ImageCopier& copyImage) {
  return Parser(content, copyImage).run();
}

Result<TaskFile> parseTasks(const std::string& path) {
  TaskFile result;
  auto locked = withTodoLock(path, [&]() -> Result<> {
    auto content = files::readFile(path);
    if (!content) return fail(content.error().wrap("read " + path));
    auto parsed = parseContent(*content, copyImageToStore);
    if (!parsed) return fail(parsed.error());
    if (parsed->changed) {
      // Skipped when nothing changed, so an up-to-date file keeps its inode; a parse error has
      // already returned, so a failed parse writes nothing.
      if (auto w = atomicWrite(path, parsed->content); !w) return w;
    }
    result = std::move(parsed->file);
    return {};
  });
  if (!locked) return fail(locked.error());
  return result;
}

}  // namespace orvane::backlog
