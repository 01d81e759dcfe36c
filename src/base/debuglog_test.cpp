/*
 * Tests the debug log: RFC 3339 timestamps under several time zones, the per-message logger's file
 * modes and line format, silence with no logger or an unwritable home, the header readLogs puts
 * above a tail, and the buffered log's ordering, flushing and writes made after it is destroyed.
 * ScopedTZ changes the process time zone for a single case and then restores it.
 */
#include "base/debuglog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/test_support.h"

namespace orvane {
namespace {

// Sets TZ for its lifetime and then restores the earlier value. tzset runs both times so the C
// library rereads the zone that local-time conversion uses. An earlier TZ that was set but empty
// counts as unset and is removed on restore.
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
  // The cases cover a whole second with no fraction, trailing zeros trimmed (589790000 ns prints
  // .58979), one nanosecond kept to nine digits, and two offsets, one of them half an hour. POSIX
  // TZ strings count west as positive, so NST+3:30 prints -03:30.
  const Case cases[] = {
      {"UTC0", {t, 0}, "2026-03-14T08:26:53Z"},
      {"UTC0", {t, 589790000}, "2026-03-14T08:26:53.58979Z"},
      {"UTC0", {t, 1}, "2026-03-14T08:26:53.000000001Z"},
      {"CET-1", {t, 589790000}, "2026-03-14T09:26:53.58979+01:00"},
      {"NST+3:30", {t, 500000000}, "2026-03-14T04:56:53.5-03:30"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case restores TZ before the next case sets its own.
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
  // Accepts every offset form rfc3339Nano can produce, so the test does not depend on the
  // machine's zone.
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
  // "a\nb\nc\n" counts four lines because the empty text after the final newline is one. A count
  // of 2 therefore shows "c" and that empty line.
  EXPECT_EQ(readLogs(home.path(), 0), "Showing all 4 lines\n\na\nb\nc\n");
  EXPECT_EQ(readLogs(home.path(), 4), "Showing all 4 lines\n\na\nb\nc\n");
  EXPECT_EQ(readLogs(home.path(), 2), "Showing last 2 of 4 lines\n\nc\n");
  EXPECT_EQ(readLogs(home.path(), -3), "Showing all 4 lines\n\na\nb\nc\n");
}

// The daemon's log: nothing queued is lost, lines stay whole and in the
// order each thread logged them, also for a copy used after the log is gone.
TEST(BufferedLog, EveryLineReachesTheFileWholeAndInOrder) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/debug.log";
  Logger late;
  {
    BufferedLog log(path);
    late = log.logger();
    // The jthreads join when this vector is destroyed, which happens before log's destructor
    // because log was declared first. Every line is therefore queued before the log starts
    // shutting down.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        Logger l = log.logger();
        for (int i = 0; i < 500; ++i) l(fmt::format("t={} i={} {}", t, i, std::string(100, 'x')));
      });
    }
  }
  // Logged after the BufferedLog is gone, so it must land after all 2000 queued lines.
  late("after the log");
  EXPECT_EQ(testing::fileMode(path), 0600u);

  const std::string content = dir.read("debug.log");
  auto lines = splitView(content, '\n');
  ASSERT_EQ(lines.size(), 4 * 500 + 2u);  // and the empty rest after the last newline
  EXPECT_TRUE(lines[4 * 500].ends_with(" after the log"));
  // next[t] is the index thread t should have logged next. Threads may interleave with each other,
  // but each thread's own lines must stay in order.
  int next[4] = {};
  // \S+ is the timestamp. A line cut short or mixed with another line fails this whole-line match.
  const std::regex line(R"(^\S+ t=(\d) i=(\d+) x{100}$)");
  for (size_t k = 0; k < 4 * 500; ++k) {
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(lines[k].begin(), lines[k].end(), m, line)) << lines[k];
    const int t = m[1].str()[0] - '0';
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << lines[k];
  }
}

TEST(BufferedLog, FlushWaitsForTheLinesLoggedBefore) {
  testing::TempDir dir;
  BufferedLog log(dir.path() + "/debug.log");
  Logger l = log.logger();
  for (int i = 0; i < 100; ++i) dbg::info(l, "server", "request", "n={}", i);
  // flush must return only after all 100 lines are written, so the last one is already in the
  // file.
  log.flush();
  auto content = dir.read("debug.log");
  EXPECT_NE(content.find("level=info component=server event=request n=99\n"), std::string::npos);
  // An unopenable path makes logger() return an empty Logger, which converts to false.
  EXPECT_FALSE(BufferedLog("/proc/orvane-no-such-dir/debug.log").logger());
}

}  // namespace
}  // namespace orvane
