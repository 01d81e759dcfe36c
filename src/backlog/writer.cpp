/*
 * Edits a backlog file one line at a time: mutate takes the backlog lock, reads the file, finds
 * the numbered line by scanning for newlines, and hands it to a callback that decides whether the
 * line has the expected form and what it becomes. The file is rewritten atomically only when the
 * text actually changes. The markTask functions build those callbacks from hasStatus and
 * setStatus, and markTaskDone also merges agent and branch into the comment through injectMeta.
 * The lock lives under a per-user directory, named by a hash of the backlog's absolute path.
 */
#include "backlog/writer.h"

#include <fmt/format.h>
#include <nettle/sha2.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>

#include "backlog/comments.h"
#include "backlog/grammar.h"
#include "base/filelock.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace orvane::backlog {
namespace {

using namespace std::chrono_literals;

// matched tells whether the line had the expected form; line is the replacement and is meaningful
// only when matched is set.
struct LineEdit {
  bool matched = false;
  std::string line;
};
using LineFn = std::function<LineEdit(std::string_view)>;

// Returns true whenever the callback matched, even if the text came out identical. Non-positive
// numbers return false without taking the lock.
Result<bool> mutate(const std::string& path, int lineNumber, const LineFn& edit) {
  if (lineNumber <= 0) return false;
  bool changed = false;
  auto r = withTodoLock(path, [&]() -> Result<> {
    auto content = files::readFile(path);
    if (!content) return fail(content.error().wrap("read " + path));
    // Find the line's extent in place: no need to split the whole file.
    size_t start = 0;
    for (int n = 1; n < lineNumber; ++n) {
      size_t nl = content->find('\n', start);
      if (nl == std::string::npos) return {};
      start = nl + 1;
    }
    // The line excludes '\n' but keeps any '\r', so CRLF endings survive an edit.
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    std::string_view line = std::string_view(*content).substr(start, end - start);
    LineEdit result = edit(line);
    if (!result.matched) return {};
    changed = true;
    // Skipping the write when nothing changed leaves the file, and its mode, untouched;
    // atomicWrite would replace it with a 0600 file.
    if (result.line == line) return {};
    std::string updated;
    updated.reserve(content->size() + result.line.size());
    updated.append(*content, 0, start).append(result.line).append(*content, end);
    return atomicWrite(path, updated);
  });
  if (!r) return fail(r.error());
  return changed;
}

// Checks that position 3 exists before setStatus writes there. The prefix must start at column 0,
// so indented tasks never match.
bool hasStatus(std::string_view line, std::string_view allowed) {
  return line.size() >= 5 && line.starts_with("- [") && line[4] == ']' &&
         allowed.find(line[3]) != std::string_view::npos;
}

// Callers check the "- [" prefix first, so index 3 is always inside the line.
LineEdit setStatus(std::string_view line, char status) {
  std::string out(line);
  out[3] = status;
  return {true, std::move(out)};
}

// Keeps only the first 8 digest bytes, each written high nibble first as two lowercase hex digits:
// 16 characters.
std::string sha256Hex16(std::string_view data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

Result<bool> markTaskTodo(const std::string& path, int lineNumber) {
  return mutate(path, lineNumber, [](std::string_view line) {
    return hasStatus(line, "~x?") ? setStatus(line, ' ') : LineEdit{};
  });
}

Result<bool> markTaskDoing(const std::string& path, int lineNumber) {
  return mutate(path, lineNumber, [](std::string_view line) {
    return line.starts_with("- [ ]") ? setStatus(line, '~') : LineEdit{};
  });
}

Result<bool> markTaskDone(const std::string& path, int lineNumber, std::string_view agentID,
                          std::string_view branch) {
  return mutate(path, lineNumber, [&](std::string_view line) {
    // All four statuses are accepted, so marking an already done line still counts as matched.
    if (!hasStatus(line, " ~?x")) return LineEdit{};
    LineEdit edit = setStatus(line, 'x');
    std::vector<std::string> fields;
    if (!agentID.empty()) fields.push_back("agent:" + std::string(agentID));
    if (!branch.empty()) fields.push_back("branch:" + std::string(branch));
    if (!fields.empty()) {
      // Existing agent and branch entries are stripped first, so a repeated Done replaces them
      // instead of adding duplicates.
      edit.line = injectMeta(edit.line, fields, {&grammar::stripAgent(), &grammar::stripBranch()});
    }
    return edit;
  });
}

// Trims the inner text, deletes every match of each strip pattern, trims again, then adds the
// joined fields after what is left. Example: "agent:a branch:task/x-y id:q" becomes "id:q", then
// "id:q agent:claude branch:main".
std::string injectMeta(std::string_view line, const std::vector<std::string>& fields,
                       const std::vector<const RE2*>& strip) {
  std::string joined = join(fields, " ");
  auto span = findCommentSpan(line);
  if (!span) return appendComment(line, joined);
  std::string inner(trimSpace(span->inner(line)));
  for (const RE2* re : strip) RE2::GlobalReplace(&inner, *re, "");
  std::string_view kept = trimSpace(inner);
  std::string newInner = kept.empty() ? joined : std::string(kept) + " " + joined;
  return span->rewrite(line, newInner);
}

Result<> atomicWrite(const std::string& path, std::string_view data) {
  return files::atomicWrite(path, data);
}

std::string todoLockPath(const std::string& path) {
  auto home = paths::home();
  std::string base;
  if (home) {
    base = *home;
  } else {
    // An unset or empty TMPDIR falls back to "/tmp".
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  auto abs = files::absolute(path);
  // Hashing the absolute path makes different spellings of one file share a lock; the path as
  // given is used only when it cannot be resolved.
  std::string key = sha256Hex16(abs ? *abs : path);
  return files::joinPath(paths::orvaneDirOf(base), "locks/" + key + ".lock");
}

Result<> withTodoLock(const std::string& path, const std::function<Result<>()>& fn) {
  std::string lock = todoLockPath(path);
  std::string dir = files::dirName(lock);
  // The per-user directory is private; only create it when missing.
  if (!files::exists(files::dirName(dir))) (void)files::makeDirs(files::dirName(dir), 0700);
  if (auto r = files::makeDirs(dir, 0750); !r) return fail(r.error().wrap("create lock dir"));
  return withFileLock(lock, 10s, [&]() -> Result<> {
    // The legacy file is removed while the lock is held, and the notice is printed only when
    // unlink succeeds.
    std::string legacy = path + ".orvane.lock";
    if (files::exists(legacy) && ::unlink(legacy.c_str()) == 0) {
      fmt::print(stderr, "orvane: removed legacy lock {}\n", legacy);
    }
    return fn();
  });
}

Result<std::string> writePromptFile(const std::string& dir, std::string_view name,
                                    std::string_view content) {
  if (auto r = files::makeDirs(dir, 0755); !r) {
    return fail(r.error().wrap("mkdir " + dir));
  }
  std::string path = files::joinPath(dir, std::string(name) + ".md");
  auto file = files::AtomicFile::create(path);
  // Write runs only if creation succeeded and commit only if the write did; any failure is wrapped
  // with the target path.
  Result<> written = file ? file->write(content) : fail(file.error());
  if (written) written = file->commit();
  if (!written) return fail(written.error().wrap("write " + path));
  return path;
}

}  // namespace orvane::backlog
