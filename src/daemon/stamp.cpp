/*
 * Derives the daemon's source stamp and port from the code it runs from. The mode depends on
 * whether server-daemon.ts sits in the executable's directory. The version comes from the nearest
 * package.json, and the commit from git in that package root. The entry file's modification time
 * is used only when git gives no commit. stampIdentity joins these fields with an optional salt
 * from ORVANE_STAMP_SALT. derivePort hashes that text with 32-bit FNV-1a over its UTF-16 code
 * units, so identical stamps always map to the same port.
 */
#include "daemon/stamp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvane::daemon {
namespace {

// Searches dir and at most seven of its ancestors.
constexpr int kMaxPackageLevels = 8;
constexpr std::chrono::seconds kGitLimit{2};
constexpr char16_t kReplacement = 0xFFFD;

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// `dir` or the nearest of its ancestors holding package.json; `dir` when
// none within reach has one.
std::string packageRoot(const std::string& dir) {
  auto abs = files::absolute(dir);
  std::string cur = abs ? *abs : dir;
  for (int i = 0; i < kMaxPackageLevels; ++i) {
    if (isFile(files::joinPath(cur, "package.json"))) return cur;
    std::string parent = files::dirName(cur);
    // At the filesystem root dirName returns its input, which ends the climb early.
    if (parent == cur) break;
    cur = parent;
  }
  // When no package.json is found, the caller's dir is returned as given, not the absolute form.
  return dir;
}

std::string packageVersion(const std::string& root) {
  auto text = files::readFile(files::joinPath(root, "package.json"));
  if (!text) return "unknown";
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return "unknown";
  auto it = j.find("version");
  // A missing, non-string or empty version all read as "unknown", as do an unreadable file and
  // invalid JSON.
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return "unknown";
  }
  return it->get<std::string>();
}

std::string headCommit(const std::string& root) {
  // An outer GIT_DIR would make git describe some other repository.
  auto out = proc::run({"git", "rev-parse", "HEAD"},
                       {.cwd = root,
                        .env = proc::environWithout(
                            {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"}),
                        .timeout = kGitLimit});
  // Any failure, including the 2 s timeout or a non-zero exit, gives an empty commit, which makes
  // computeSourceStamp fall back to the file time.
  if (!out || out->exitCode != 0) return "";
  return std::string(trimSpace(out->out));
}

std::optional<int64_t> modifiedMillis(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // For example, 5 s and 2,500,000 ns give 5002: the sub-millisecond part is truncated.
  return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0
// when the bytes there are not a valid, shortest-form sequence.
int decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b = byte(i);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  int len = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (!cont(i + k)) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values above
  // U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::vector<char16_t> utf16Units(std::string_view utf8) {
  std::vector<char16_t> units;
  units.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    int len = decodeUtf8(utf8, i, cp);
    // Each invalid byte becomes one U+FFFD, and decoding resumes at the very next byte.
    if (len == 0) {
      units.push_back(kReplacement);
      ++i;
      continue;
    }
    i += len;
    // For example, U+1F600 minus 0x10000 is 0xF600. Its high 10 bits give 0xD83D and its low 10
    // bits give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

uint32_t fnv1aUtf16(std::string_view text) {
  // These are the standard 32-bit FNV offset basis and prime; the hash XORs each unit, then
  // multiplies, wrapping modulo 2^32.
  uint32_t h = 2166136261u;
  for (char16_t unit : utf16Units(text)) {
    h ^= unit;
    h *= 16777619u;
  }
  return h;
}

SourceStamp computeSourceStamp(const std::string& dir) {
  SourceStamp stamp;
  stamp.mode = isFile(files::joinPath(dir, "server-daemon.ts")) ? StampMode::Dev : StampMode::Prod;
  std::string root = packageRoot(dir);
  stamp.version = packageVersion(root);
  stamp.commit = headCommit(root);
  if (stamp.commit.empty()) {
    const char* entry = stamp.mode == StampMode::Dev ? "server-daemon.ts" : "cli.js";
    stamp.modified = modifiedMillis(files::joinPath(dir, entry));
  }
  return stamp;
}

std::string stampIdentity(const SourceStamp& stamp) {
  const char* salt = std::getenv("ORVANE_STAMP_SALT");
  std::string modified = stamp.modified ? std::to_string(*stamp.modified) : "";
  return stamp.version + "|" + stamp.commit + "|" + modified + "|" + (salt ? salt : "");
}

int derivePort(const SourceStamp& stamp) {
  uint32_t h = fnv1aUtf16(stampIdentity(stamp));
  // Dev builds get ports 7060 to 7063 and prod builds 7064 to 7079, so the two ranges never
  // overlap.
  if (stamp.mode == StampMode::Dev) return 7060 + static_cast<int>(h % 4);
  return 7064 + static_cast<int>(h % 16);
}

std::string executableDir() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so only the returned length n is used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return files::dirName(std::string_view(buf, static_cast<size_t>(n)));
}

SourceStamp ownSourceStamp() { return computeSourceStamp(executableDir()); }

int derivedPort() { return derivePort(ownSourceStamp()); }

}  // namespace orvane::daemon
