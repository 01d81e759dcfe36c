/*
 * Reads, writes and manipulates files and paths, reporting failures as Result values instead of
 * throwing. readFile and writeAll loop over short and interrupted system calls. The path helpers
 * work only on the text of a path, except absolute (which asks for the current directory) and
 * resolveSymlinks. AtomicFile writes into a uniquely named temporary file beside the target and
 * renames it over the target in commit(). Until commit succeeds, done_ stays false and the
 * destructor removes the temporary file, so an abandoned or failed write never touches the target.
 */
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/random.h"
#include "base/strings.h"

namespace orvane::files {

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errors::lastErrno());
  std::string data;
  struct stat st {};
  // The size is only a reservation hint, taken from regular files with a positive size; pipes and
  // files reporting size 0 still read fully through the loop below.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  // Reads until read returns 0 at end of file, retrying EINTR; any other error drops the partial
  // data.
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return fail(errors::lastErrno());
    }
  }
}

namespace {
// A write may accept fewer bytes than asked, so the view is advanced by each count and the loop
// retries until nothing is left.
Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errors::lastErrno());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

// Recurses toward the root until it reaches an ancestor that exists. For "a/b/c" with only "a"
// present, "a/b" is created, then "a/b/c"; an existing non-directory anywhere on the way fails
// with ENOTDIR.
Result<> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR).wrap("mkdir " + path));
  }
  auto parent = dirName(path);
  // dirName returns its input for "/" and ".", which stops the recursion there.
  if (parent != path) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  // EEXIST is accepted because the directory may be created between the stat above and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errors::lastErrno().wrap("mkdir " + path));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symlinks, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  // Leading slashes of name are dropped so only one separator joins the parts: ("/a/", "/b") gives
  // "/a/b".
  out.append(trimLeft(name, "/"));
  return out;
}

std::string baseName(std::string_view path) {
  path = trimRight(path, "/");
  // A path made only of slashes, such as "///", names the root.
  if (path.empty()) return "/";
  auto p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string dirName(std::string_view path) {
  auto trimmed = trimRight(path, "/");
  auto p = trimmed.rfind('/');
  if (p == std::string_view::npos) return ".";
  // Slashes before the last element are trimmed too, so "/a//b" gives "/a". When nothing is left,
  // as for "/x", the parent is "/".
  auto parent = trimRight(trimmed.substr(0, p), "/");
  return parent.empty() ? "/" : std::string(parent);
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  for (auto piece : splitView(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // ".." cancels the previous element unless that is itself "..". At the root it is dropped
      // ("/.." gives "/"); in a relative path it is kept ("../a/.." gives "..").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(piece);
      }
      continue;
    }
    parts.push_back(piece);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A slash goes before every element except the first of a relative path.
    if (i > 0 || rooted) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

Result<std::string> absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[PATH_MAX];
  // A relative path is resolved against the current directory, then cleaned like an absolute one.
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(errors::lastErrno().wrap("getwd"));
  return cleanPath(joinPath(buf, path));
}

std::string resolveSymlinks(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  // A path that cannot be resolved is returned unchanged, so callers cannot tell resolution
  // failed.
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

Result<AtomicFile> AtomicFile::create(const std::string& path, std::string_view prefix) {
  std::string dir = dirName(path);
  // O_EXCL makes open fail with EEXIST when a random name is already taken; that name is skipped,
  // and after 100 collisions EEXIST is returned. Any other error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = joinPath(dir, fmt::format("{}{}", prefix, randomHex(6)));
    // The temporary file lives in the target's directory, so the rename in commit stays within one
    // directory.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return AtomicFile(path, std::move(temp), UniqueFd(fd));
    if (errno != EEXIST) return fail(errors::lastErrno().wrap("create temp in " + dir));
  }
  return fail(Error::fromErrno(EEXIST).wrap("create temp in " + dir));
}

// The moved-from object is marked done so its destructor does not unlink the temporary file the
// new object now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (!done_) {
    // The descriptor is closed before the temporary file is unlinked.
    fd_.reset();
    ::unlink(temp_.c_str());
  }
}

Result<> AtomicFile::write(std::string_view data) {
  if (auto r = writeAll(fd_.get(), data); !r) return fail(r.error().wrap("write " + temp_));
  return {};
}

Result<> AtomicFile::chmod(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return fail(errors::lastErrno().wrap("chmod " + temp_));
  return {};
}

Result<> AtomicFile::commit() {
  // release() hands the descriptor to close, so it is closed exactly once. If close or rename
  // fails, done_ stays false and the destructor removes the temporary file.
  if (::close(fd_.release()) != 0) return fail(errors::lastErrno().wrap("close " + temp_));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return fail(errors::lastErrno().wrap(fmt::format("rename {} -> {}", temp_, target_)));
  }
  done_ = true;
  return {};
}

// The file keeps the 0600 mode given at creation, since chmod is not called.
Result<> atomicWrite(const std::string& path, std::string_view data) {
  auto file = AtomicFile::create(path);
  if (!file) return fail(file.error());
  if (auto r = file->write(data); !r) return r;
  return file->commit();
}

}  // namespace orvane::files
