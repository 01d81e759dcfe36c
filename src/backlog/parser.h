// Reading the backlog into its records. A parse is not free of side effects:
// tasks and lists without an id get one written into the file, and local
// images referenced in descriptions are copied into ~/.orvane/images. Both
// happen under the backlog lock, and the file changes by atomic replacement
// only when something was added; every other byte is kept as it was.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backlog/model.h"
#include "base/error.h"

namespace orvane::backlog {

// Copies an image referenced as `path` and returns the reference that
// replaces it, or nothing to leave the reference as written.
using ImageCopier = std::function<std::optional<std::string>(std::string_view path)>;

struct ParsedContent {
  TaskFile file;
  // The content with ids inserted and image references rewritten; equal to
  // the input when `changed` is false.
  std::string content;
  bool changed = false;
};

// Parses backlog text in memory. Fails only on an invalid runner or sync.
Result<ParsedContent> parseContent(std::string_view content, const ImageCopier& copyImage);

// Parses the backlog file at `path` under its lock, writing ids and rewritten
// image references back. Errors: the lock's, "read %s: %w", the front matter's,
// the atomic write's.
Result<TaskFile> parseTasks(const std::string& path);

// Inserts `id:<id>` at the front of the line's first comment, or appends a
// new comment (before a final \r, so CRLF lines stay CRLF).
std::string injectID(std::string_view line, std::string_view id);

}  // namespace orvane::backlog
