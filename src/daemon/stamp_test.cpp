/*
 * Pins the stamp and port rules with fixed expected values: identities and FNV hashes, the UTF-8
 * to UTF-16 conversion the hash runs over, version, mode and modified time read from files around
 * a directory, and the commit of a git checkout. ScopedEnv sets ORVANE_STAMP_SALT per test and
 * restores the earlier value when its scope ends, so the caller's salt never reaches an expected
 * identity or port.
 */
#include "daemon/stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "support/test_support.h"

namespace orvane::daemon {
namespace {

using testing::TempDir;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Saved before any change so the destructor restores the exact earlier state, an unset
    // variable included; name_ is not copied and must outlive the object.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void setMtimeMillis(const std::string& path, int64_t ms) {
  // Splits ms into seconds and nanoseconds plus 456 ns: 1700000000123 becomes 1700000000 s and
  // 123000456 ns, and the expectation in the file-stamp test shows the stamp drops the
  // sub-millisecond part.
  timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000 + 456},
                       {ms / 1000, (ms % 1000) * 1000000 + 456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Stamp, PlainInstallHashesToTheKnownPorts) {
  ScopedEnv salt("ORVANE_STAMP_SALT", nullptr);
  SourceStamp stamp;
  EXPECT_EQ(stampIdentity(stamp), "unknown|||");
  EXPECT_EQ(fnv1aUtf16("unknown|||"), 4023566271u);
  // The expected ports agree with the hash taken modulo 16 and added to 7064 for prod (4023566271
  // mod 16 = 15, giving 7079) and modulo 4 added to 7060 for dev (giving 7063).
  EXPECT_EQ(derivePort(stamp), 7079);
  stamp.mode = StampMode::Dev;
  EXPECT_EQ(derivePort(stamp), 7063);
}

TEST(Stamp, IdentityJoinsAllPartsAndTheSalt) {
  SourceStamp stamp{.version = "1.2.3", .commit = "abc", .mode = StampMode::Dev, .modified = 17};
  {
    ScopedEnv salt("ORVANE_STAMP_SALT", "salt-A");
    EXPECT_EQ(stampIdentity(stamp), "1.2.3|abc|17|salt-A");
    EXPECT_EQ(derivePort(stamp), 7061);
    stamp.mode = StampMode::Prod;
    // The mode is not part of the identity, so the hash stays the same and only the range moves:
    // offset 1 in both 7061 and 7065.
    EXPECT_EQ(derivePort(stamp), 7065);
  }
  ScopedEnv salt("ORVANE_STAMP_SALT", "salt-B");
  // The inner scope has already restored the earlier salt; salt-B alone moves the default stamp
  // from 7079 to 7068.
  EXPECT_EQ(derivePort(SourceStamp{}), 7068);
}

TEST(Stamp, HashRunsOverUtf16CodeUnits) {
  struct Case {
    std::string salt;
    uint32_t hash;
    int port;
  };
  // The expected hashes are those of UTF-16 units: one unit for é and a surrogate pair for
  // U+1F600, not their two and four UTF-8 bytes.
  const Case cases[] = {
      {"a", 1724123770u, 7074},
      {"\xC3\xA9", 3737334882u, 7066},          // é: one unit, not two bytes
      {"\xF0\x9F\x98\x80", 3161653842u, 7066},  // U+1F600: a surrogate pair
  };
  for (const auto& c : cases) {
    ScopedEnv salt("ORVANE_STAMP_SALT", c.salt.c_str());
    EXPECT_EQ(fnv1aUtf16("unknown|||" + c.salt), c.hash) << c.salt;
    EXPECT_EQ(derivePort(SourceStamp{}), c.port) << c.salt;
  }
}

TEST(Stamp, Utf16Units) {
  struct Case {
    std::string in;
    std::vector<char16_t> units;
  };
  // Each rejected byte, whether truncated, overlong, an encoded surrogate or above U+10FFFF, gives
  // its own U+FFFD, so three bad bytes give three units.
  const Case cases[] = {
      {"", {}},
      {"az", {u'a', u'z'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      // Each byte of a bad sequence stands for itself as U+FFFD.
      {"a\xFF"
       "b",
       {u'a', 0xFFFD, u'b'}},
      {"\xE2\x82", {0xFFFD, 0xFFFD}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong '/'
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // an encoded surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf16Units(c.in), c.units) << ::testing::PrintToString(c.in);
}

TEST(Stamp, ComputedFromTheFilesAroundTheExecutable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative to the root
    std::string dir;                           // the executable's directory
    std::string version;
    StampMode mode;
    bool modified;
  };
  // Dev is chosen when server-daemon.ts exists, even beside cli.js. package.json is found up to
  // seven levels above the directory but not eight, and unparseable text, an array, or an empty or
  // non-string version gives "unknown".
  const Case cases[] = {
      {"nothing", {}, "bin", "unknown", StampMode::Prod, false},
      {"cli.js beside", {{"bin/cli.js", ""}}, "bin", "unknown", StampMode::Prod, true},
      {"dev entry",
       {{"bin/server-daemon.ts", ""}, {"bin/cli.js", ""}},
       "bin",
       "unknown",
       StampMode::Dev,
       true},
      {"package above",
       {{"package.json", R"({"version":"1.4.0"})"}},
       "a/b/c/bin",
       "1.4.0",
       StampMode::Prod,
       false},
      {"nearest package wins",
       {{"package.json", R"({"version":"1.0.0"})"}, {"a/package.json", R"({"version":"2.0.0"})"}},
       "a/bin",
       "2.0.0",
       StampMode::Prod,
       false},
      {"seven parents up",
       {{"package.json", R"({"version":"7.0.0"})"}},
       "1/2/3/4/5/6/7",
       "7.0.0",
       StampMode::Prod,
       false},
      {"eight parents up",
       {{"package.json", R"({"version":"8.0.0"})"}},
       "1/2/3/4/5/6/7/8",
       "unknown",
       StampMode::Prod,
       false},
      {"not json", {{"package.json", "{version"}}, "bin", "unknown", StampMode::Prod, false},
      {"empty version",
       {{"package.json", R"({"version":""})"}},
       "bin",
       "unknown",
       StampMode::Prod,
       false},
      {"number version",
       {{"package.json", R"({"version":3})"}},
       "bin",
       "unknown",
       StampMode::Prod,
       false},
      {"array", {{"package.json", "[1]"}}, "bin", "unknown", StampMode::Prod, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    testing::sh("mkdir -p " + root.file(c.dir));
    for (const auto& [rel, content] : c.files) root.write(rel, content);
    std::string probe =
        root.file(c.dir + (c.mode == StampMode::Dev ? "/server-daemon.ts" : "/cli.js"));
    // Only the cases that create the probe file expect a modified time; without the file the field
    // stays empty.
    if (c.modified) setMtimeMillis(probe, 1700000000123);
    auto stamp = computeSourceStamp(root.file(c.dir));
    EXPECT_EQ(stamp.version, c.version) << c.name;
    EXPECT_EQ(stamp.commit, "") << c.name;
    EXPECT_EQ(stamp.mode, c.mode) << c.name;
    EXPECT_EQ(stamp.modified, c.modified ? std::optional<int64_t>(1700000000123) : std::nullopt)
        << c.name;
  }
}

TEST(Stamp, GitCheckoutGivesTheCommitAndNoModifiedTime) {
  TempDir root;
  // dist/cli.js exists, yet modified stays empty because the package root is a checkout with a
  // commit.
  testing::initRepo(root.path());
  root.write("package.json", R"({"name":"x","version":"0.3.1"})");
  root.write("dist/cli.js", "");
  std::string head = testing::sh("git rev-parse HEAD", root.path()).out;
  auto stamp = computeSourceStamp(root.file("dist"));
  EXPECT_EQ(stamp.version, "0.3.1");
  // The shell output keeps git's trailing newline; the stamp's commit has none.
  EXPECT_EQ(stamp.commit + "\n", head);
  EXPECT_EQ(stamp.modified, std::nullopt);
  ScopedEnv salt("ORVANE_STAMP_SALT", nullptr);
  // The empty modified field keeps its separator, so with no salt the identity ends in "||".
  EXPECT_EQ(stampIdentity(stamp), "0.3.1|" + stamp.commit + "||");
}

TEST(Stamp, OwnExecutableDirectory) {
  std::string dir = executableDir();
  EXPECT_TRUE(dir.starts_with("/")) << dir;
  int port = derivedPort();
  EXPECT_GE(port, 7060);
  EXPECT_LE(port, 7079);
}

}  // namespace
}  // namespace orvane::daemon
