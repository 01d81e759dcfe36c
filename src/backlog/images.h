// Images referenced from task descriptions: a reference to an absolute local
// image file is copied into ~/.orvane/images under a content-hash name and
// rewritten to `~/.orvane/images/<name>`, so the agent's worktree and the
// board can show it whatever happens to the original.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backlog/parser.h"

namespace orvane::backlog {

// <home>/.orvane/images, with "." for the home when none is known.
std::string imagesDir();

// The line with every copied reference rewritten, or nothing when no
// reference was copied.
std::optional<std::string> rewriteImageRefs(std::string_view line, const ImageCopier& copy);

// The real copier: percent-decodes the path, accepts absolute paths of
// .png/.jpg/.jpeg/.gif/.webp/.svg regular files, stores the content as
// <first 16 hex of SHA-256><ext> (0644) and returns the new reference.
std::optional<std::string> copyImageToStore(std::string_view path);

// Go's url.QueryUnescape: '+' is a space, %XX a byte; nothing on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace orvane::backlog
