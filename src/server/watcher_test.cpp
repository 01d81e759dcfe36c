#include "server/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <mutex>

#include "server/server_testing.h"

namespace orvane::server {
namespace {

using testing::eventually;
using testing::TempDir;

struct Recorded {
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
  Logger logger() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  int count(std::string_view needle) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
};

class WatcherModes : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Watcher> start(const std::string& dir, Recorded& rec) {
    WatcherOptions opt;
    opt.forcePolling = GetParam();
    auto w = Watcher::start(
        dir, "p", [&] { ++rec.changes; },
        [](const std::string&) {
          return ParseStats{3, 0};
        },
        rec.logger(), opt);
    EXPECT_TRUE(w);
    return std::move(*w);
  }
};

TEST_P(WatcherModes, BacklogEditsLocalFilesAndBranchSwitchesAreChanges) {
  TempDir dir;
  dir.write("TODO.md", "### A\n");
  orvane::testing::initRepo(dir.path());
  Recorded rec;
  auto w = start(dir.path(), rec);
  EXPECT_EQ(w->polling(), GetParam());
  EXPECT_EQ(rec.count(GetParam() ? "action=start slug=p mode=poll fallback_reason=forced"
                                 : "action=start slug=p mode=inotify"),
            1);

  dir.write("TODO.md", "### A\n### B\n");
  ASSERT_TRUE(eventually([&] { return rec.changes == 1; }))
      << rec.changes << " " << ::testing::PrintToString(rec.lines);
  EXPECT_EQ(rec.count("action=change slug=p path=TODO.md tasks=3 errors=0"), 1);

  dir.write("TODO.local.md", "### Mine\n");
  ASSERT_TRUE(eventually([&] { return rec.changes == 2; }));
  EXPECT_EQ(rec.count("action=change slug=p path=TODO.local.md"), 1);

  orvane::testing::sh("git checkout -q -b other", dir.path());
  ASSERT_TRUE(eventually([&] { return rec.changes == 3; }));

  dir.write("unrelated.txt", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rec.changes, 3);

  w->stop();
  w->stop();
  EXPECT_EQ(rec.count("action=stop slug=p"), 1);
}

TEST_P(WatcherModes, ABurstIsOneChangeAndATouchIsNone) {
  TempDir dir;
  dir.write("TODO.md", "### A\n");
  Recorded rec;
  auto w = start(dir.path(), rec);
  for (int i = 0; i < 3; ++i) {
    dir.write("TODO.md", "### A\n" + std::string(static_cast<size_t>(i + 1), '-') + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(eventually([&] { return rec.changes >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (!GetParam()) {  // polling may see the burst in two samples
    EXPECT_EQ(rec.changes, 1);
    EXPECT_EQ(rec.count("action=change"), 1);
  }

  // Same content written back with the old time: nothing changed.
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("TODO.md").c_str(), &st), 0);
  int before = rec.changes;
  dir.write("TODO.md", dir.read("TODO.md"));
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("TODO.md").c_str(), times, 0), 0);
  if (!GetParam()) {
    ASSERT_TRUE(eventually([&] { return rec.count("action=skip slug=p reason=no_change") == 1; }));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_EQ(rec.changes, before);
}

INSTANTIATE_TEST_SUITE_P(Modes, WatcherModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Inotify"; });

TEST(Watcher, OnlyAnExistingDirectoryCanBeWatched) {
  TempDir dir;
  dir.write("file", "x");
  auto missing = Watcher::start(dir.file("nope"), "p", {}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir.file("nope") + ": no such file or directory");
  auto file = Watcher::start(dir.file("file"), "p", {}, {}, {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "watch " + dir.file("file") + ": invalid argument");
}

// Unregistering stops the watcher while its change callback may be taking
// the server's lock: that must never deadlock.
TEST(Watcher, UnregisteringDuringChangesNeverDeadlocks) {
  testing::ProjectFixture fx;
  ServerDeps deps;
  deps.watcher.debounce = std::chrono::milliseconds(1);
  auto s = std::move(*Server::create(std::move(deps)));
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(s->registerProject(fx.scope("p")));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; !done; ++i) fx.writeBacklog(i % 2 ? testing::kBacklog : "### X\n");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->unregisterProject("p");
    done = true;
    writer.join();
  }
}

}  // namespace
}  // namespace orvane::server
