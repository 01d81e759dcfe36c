/*
 * Copies local images referenced from task text into a per-user store and rewrites the references
 * to point at the copies. rewriteImageRefs walks a line's image references and hands each target
 * to a copier. copyImageToStore is that copier: it percent-decodes the target and checks that it
 * is an absolute path with an accepted extension naming a regular file. It then hashes the bytes
 * and writes them under a name derived from the hash. Because the name depends only on content,
 * copying the same bytes twice reuses one stored file.
 */
#include "backlog/images.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backlog/grammar.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace orvane::backlog {
namespace {

// Value of one hex digit in either case, or -1 so queryUnescape can reject the whole escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compared after copyImageToStore lowercases the extension, so ".PNG" is accepted as ".png".
bool acceptedExtension(std::string_view ext) {
  for (std::string_view ok : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}) {
    if (ext == ok) return true;
  }
  return false;
}

// Reads a regular file; a FIFO or device named like an image must not block
// or flood the parse.
std::optional<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; this descriptor only serves the
  // type check and is closed before files::readFile reopens the path by name.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  fd.reset();
  auto content = files::readFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

std::string imagesDir() {
  auto home = paths::home();
  return files::joinPath(paths::orvaneDirOf(home ? *home : "."), "images");
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A '%' needs two more characters: "ab%4" (i=2, size 4) fails, while "%41" (i=0, size 3)
      // decodes to the single byte 0x41.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> copyImageToStore(std::string_view ref) {
  auto decoded = queryUnescape(ref);
  // A reference that does not decode, such as one with a stray '%', is used as written rather than
  // rejected.
  std::string path = decoded ? *decoded : std::string(ref);
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The path starts with '/', so rfind finds a slash; for "/tmp/My Shot.PNG" the last element is
  // "My Shot.PNG" and the extension becomes ".png".
  std::string_view lastElem = std::string_view(path).substr(path.rfind('/') + 1);
  size_t dot = lastElem.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = toLowerAscii(lastElem.substr(dot));
  if (!acceptedExtension(ext)) return std::nullopt;

  auto content = readRegularFile(path);
  if (!content) return std::nullopt;
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, content->size(), reinterpret_cast<const uint8_t*>(content->data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // The first 8 digest bytes give 16 lowercase hex digits, two per byte, high nibble first.
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  name += ext;

  std::string dir = imagesDir();
  // The per-user directory stays private even when images create it.
  if (!files::makeDirs(files::dirName(dir), 0700) || !files::makeDirs(dir, 0755)) {
    return std::nullopt;
  }
  std::string target = files::joinPath(dir, name);
  // The name comes from the content hash, so an existing file under it is taken as this image and
  // left as it is.
  if (!files::exists(target)) {
    // Written aside and renamed into place, so a failed copy never leaves a
    // truncated file that later parses would take for the image.
    auto file = files::AtomicFile::create(target);
    if (!file || !file->write(*content) || !file->chmod(0644) || !file->commit()) {
      return std::nullopt;
    }
  }
  // The reference spells the store with ~ rather than the expanded directory.
  return "~/.orvane/images/" + name;
}

std::optional<std::string> rewriteImageRefs(std::string_view line, const ImageCopier& copy) {
  const RE2& re = grammar::imageRef();
  std::string out;
  bool copied = false;
  size_t pos = 0;
  re2::StringPiece groups[3];
  // Groups 0 to 2 hold the whole reference, its alt text and its target; scanning resumes just
  // after each match, so text between references is copied unchanged.
  while (pos < line.size() && re.Match(line, pos, line.size(), RE2::UNANCHORED, groups, 3)) {
    std::string_view whole(groups[0].data(), groups[0].size());
    std::string_view alt(groups[1].data(), groups[1].size());
    std::string_view ref(groups[2].data(), groups[2].size());
    size_t at = static_cast<size_t>(whole.data() - line.data());
    out.append(line.substr(pos, at - pos));
    // Without a copier, or when the copy fails, the reference is kept exactly as written.
    auto replacement = copy ? copy(ref) : std::nullopt;
    if (replacement) {
      out.append("![").append(alt).append("](").append(*replacement).append(")");
      copied = true;
    } else {
      out.append(whole);
    }
    pos = at + whole.size();
  }
  // Returning nothing when no reference changed lets the caller tell an untouched line from a
  // rewritten one without comparing them.
  if (!copied) return std::nullopt;
  out.append(line.substr(pos));
  return out;
}

}  // namespace orvane::backlog
