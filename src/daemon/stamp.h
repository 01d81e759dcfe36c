// Which build of the program is running, and the TCP port its daemon uses.
// Two builds installed side by side get different stamps and therefore
// different daemons; every command of one build derives the same port.
// Stateless apart from the environment (ORVANE_STAMP_SALT) and the files read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::daemon {

enum class StampMode { Dev, Prod };

struct SourceStamp {
  // The "version" of the nearest package.json, "unknown" without one.
  std::string version = "unknown";
  // HEAD of the git checkout at the package root, empty when there is none.
  std::string commit;
  StampMode mode = StampMode::Prod;
  // Unix milliseconds of the probed entry file, only when commit is empty.
  std::optional<int64_t> modified;
};

// The stamp of an executable living in `dir`. Never fails: whatever cannot be
// found takes its default. Runs `git rev-parse HEAD` (2 s limit).
SourceStamp computeSourceStamp(const std::string& dir);

// "version|commit|modified|salt", salt from ORVANE_STAMP_SALT; the mode is
// not part of it.
std::string stampIdentity(const SourceStamp& stamp);

// 32-bit FNV-1a over the identity's UTF-16 code units, mapped to 7060-7063
// for dev stamps and 7064-7079 otherwise.
int derivePort(const SourceStamp& stamp);
uint32_t fnv1aUtf16(std::string_view text);

// UTF-8 to UTF-16 code units; each byte of an invalid sequence becomes
// U+FFFD, so any byte string has a stable hash.
std::vector<char16_t> utf16Units(std::string_view utf8);

// The directory of the running executable (/proc/self/exe), "." when it
// cannot be found.
std::string executableDir();

// The stamp of the running executable and the port derived from it.
SourceStamp ownSourceStamp();
int derivedPort();

}  // namespace orvane::daemon
