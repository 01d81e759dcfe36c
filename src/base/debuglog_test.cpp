#include "base/debuglog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/test_support.h"

namespace orvane {
namespace {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(DebugLog, TimestampsAreRfc3339WithTrimmedFraction) {
  struct Case {
    const char* tz;
    timespec ts;
    const char* want;
  };
  // 2026-03-14T08:26:53Z
  const time_t t = 1773476813;
  const Case cases[] = {
      {"UTC0", {t, 0}, "2026-03-14T08:26:53Z"},
      {"UTC0", {t, 589790000}, "2026-03-14T08:26:53.58979Z"},
      {"UTC0", {t, 1}, "2026-03-14T08:26:53.000000001Z"},
      {"CET-1", {t, 589790000}, "2026-03-14T09:26:53.58979+01:00"},
      {"NST+3:30", {t, 500000000}, "2026-03-14T04:56:53.5-03:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(rfc3339Nano(c.ts), c.want) << c.tz;
  }
}

TEST(DebugLog, FirstMessageCreatesDirectoryAndFile) {
  testing::TempDir home;
  Logger log = newDebugLogger(home.path());
  dbg::info(log, "lock", "release", "");
  dbg::warn(log, "runner", "fallback", "name={} task={}", "dispatch", "k3x9q2");
  log("free text");
  EXPECT_EQ(testing::fileMode(home.path() + "/.orvane"), 0700u);
  EXPECT_EQ(testing::fileMode(home.path() + "/.orvane/debug.log"), 0600u);
  std::string content = home.read(".orvane/debug.log");
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))";
  std::regex want("^" + ts + " level=info component=lock event=release\n" + ts +
                  " level=warn component=runner event=fallback name=dispatch task=k3x9q2\n" + ts +
                  " free text\n$");
  EXPECT_TRUE(std::regex_match(content, want)) << content;
}

TEST(DebugLog, MissingLoggerAndUnwritableHomeAreSilent) {
  dbg::error(Logger{}, "lock", "x", "a={}", 1);
  Logger log = newDebugLogger("/proc/orvane-no-such-home");
  log("dropped");  // must neither throw nor crash
  SUCCEED();
}

TEST(DebugLog, ReadLogsCountsAFinalNewlineAsALine) {
  testing::TempDir home;
  EXPECT_EQ(readLogs(home.path(), 0), "");
  home.write(".orvane/debug.log", "a\nb\nc\n");
  EXPECT_EQ(readLogs(home.path(), 0), "Showing all 4 lines\n\na\nb\nc\n");
  EXPECT_EQ(readLogs(home.path(), 4), "Showing all 4 lines\n\na\nb\nc\n");
  EXPECT_EQ(readLogs(home.path(), 2), "Showing last 2 of 4 lines\n\nc\n");
  EXPECT_EQ(readLogs(home.path(), -3), "Showing all 4 lines\n\na\nb\nc\n");
}

}  // namespace
}  // namespace orvane
