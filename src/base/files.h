// Non-throwing file helpers: whole-file reads, directory creation and the
// explicit-commit atomic file, which writes to a temporary file in the
// target's directory and renames it into place only on commit(), so a
// failure never leaves half a file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace orvane::files {

// The whole content of a file. Errors carry the errno (errors::isNotExist).
Result<std::string> readFile(const std::string& path);

// mkdir -p; existing directories are fine, their modes are left alone.
Result<> makeDirs(const std::string& path, mode_t mode);

// Whether a status query on `path` succeeds (whatever the entry is).
bool exists(const std::string& path);

// Joins with a single '/'.
std::string joinPath(std::string_view dir, std::string_view name);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
// The absolute form of `path` (relative to the current directory), lexically
// cleaned of "." and ".." elements and duplicate slashes, like Go's filepath.Abs.
Result<std::string> absolute(std::string_view path);
std::string cleanPath(std::string_view path);
// realpath(3), or the input when resolution fails.
std::string resolveSymlinks(const std::string& path);

// A file replaced atomically. Create() makes `<dir>/<prefix><random>` with
// mode 0600; write() appends; commit() closes it and renames it over the
// target. Destroying an uncommitted AtomicFile deletes the temporary file.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::string& path, std::string_view prefix = ".orvane-");
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Result<> write(std::string_view data);
  // Gives the file these permission bits before it is renamed into place.
  Result<> chmod(mode_t mode);
  Result<> commit();

 private:
  AtomicFile(std::string target, std::string temp, UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool done_ = false;
};

// Replaces `path` with `data` through an AtomicFile (mode 0600).
Result<> atomicWrite(const std::string& path, std::string_view data);

}  // namespace orvane::files
