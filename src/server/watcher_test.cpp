/*
 * Tests the watcher in inotify and forced-polling modes through one parameterized suite. The suite
 * covers backlog edits, a local backlog file, a branch switch, an untracked file, bursts, and a
 * rewrite that restores the old times. Tests on the default mode write a backlog in two halves and
 * coalesce rapid writes. They also check start errors and unregister a project while another
 * thread keeps rewriting its backlog.
 */
#include "server/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <mutex>

#include "base/fd.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using testing::eventually;
using testing::TempDir;

// Log lines are kept under a lock and changes counted atomically, since both arrive from the
// watcher's thread while the test thread reads them.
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
          // Fixed stats make the change log line predictable: tasks=3 errors=0.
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

  // Creating and checking out a branch rewrites .git/HEAD, the third tracked change.
  orvane::testing::sh("git checkout -q -b other", dir.path());
  ASSERT_TRUE(eventually([&] { return rec.changes == 3; }));

  dir.write("unrelated.txt", "x");
  // 400 ms covers more than one 250 ms poll and the 200 ms minimum interval, so a wrongly counted
  // change would already show.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rec.changes, 3);

  w->stop();
  w->stop();
  EXPECT_EQ(rec.count("action=stop slug=p"), 1);
}

TEST_P(WatcherModes, ABurstIsFewChangesAndATouchIsNone) {
  TempDir dir;
  dir.write("TODO.md", "### A\n");
  Recorded rec;
  auto w = start(dir.path(), rec);
  // Three saves within 100 ms: announced at most once per 200 ms, the
  // last save included.
  for (int i = 0; i < 3; ++i) {
    dir.write("TODO.md", "### A\n" + std::string(static_cast<size_t>(i + 1), '-') + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(eventually([&] { return rec.changes >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The writes span about 90 ms, less than the 200 ms minimum interval or one 250 ms poll, so
  // either mode announces at most twice.
  EXPECT_LE(rec.changes, 2);
  // announce logs one action=change line before each onChange call.
  EXPECT_EQ(rec.count("action=change"), rec.changes.load());

  // Same content written back with the old time: nothing changed.
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("TODO.md").c_str(), &st), 0);
  int before = rec.changes;
  // Same bytes plus the restored times leave size, mtime and existence as sampled, so announce
  // finds no difference.
  dir.write("TODO.md", dir.read("TODO.md"));
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("TODO.md").c_str(), times, 0), 0);
  // Only inotify receives events and so logs a skip; polling samples the same state and logs
  // nothing.
  if (!GetParam()) {
    ASSERT_TRUE(eventually([&] { return rec.count("action=skip slug=p reason=no_change") == 1; }));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_EQ(rec.changes, before);
}

INSTANTIATE_TEST_SUITE_P(Modes, WatcherModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Inotify"; });

// What the change callback saw in the backlog, one entry per change.
struct Seen {
  std::mutex mu;
  std::vector<std::string> contents;
  std::vector<Clock::time_point> at;
  // The callback reads the backlog when called, recording what a listener would load at each
  // announcement.
  std::function<void()> callback(const std::string& path) {
    return [this, path] {
      std::lock_guard lock(mu);
      contents.push_back(orvane::testing::slurp(path));
      at.push_back(Clock::now());
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return contents.size();
  }
};

std::unique_ptr<Watcher> watch(const std::string& dir, std::function<void()> onChange) {
  auto w = Watcher::start(dir, "p", std::move(onChange), {}, {});
  EXPECT_TRUE(w);
  return w ? std::move(*w) : nullptr;
}

// A writer that truncates the backlog, writes half of it, pauses and writes
// the rest: the half is never announced, however long the pause is against
// the quiet window.
TEST(Watcher, AHalfWrittenBacklogIsNeverAnnounced) {
  TempDir dir;
  const std::string path = dir.write("TODO.md", "### A\n");
  Seen seen;
  auto w = watch(dir.path(), seen.callback(path));
  std::string whole;
  for (int i = 0; i < 40; ++i) whole += fmt::format("- [ ] Task {} <!-- id:a{:05d} -->\n", i, i);
  const std::string half = whole.substr(0, whole.size() / 2);
  enum class Truncate { OnOpen, Ftruncate };
  int round = 0;
  for (auto how : {Truncate::OnOpen, Truncate::Ftruncate, Truncate::OnOpen}) {
    SCOPED_TRACE(round);
    const std::string content = fmt::format("### Round {}\n{}", round++, whole);
    // cut is the header length plus half of whole, so the first write stops mid task list: a
    // 12-byte header and 1000-byte whole give 512.
    const size_t cut = content.size() - whole.size() + half.size();
    size_t before = seen.size();
    {
      // OnOpen truncates through O_TRUNC and Ftruncate afterwards; both are in-place writes whose
      // IN_MODIFY keeps the file marked as being written until close.
      UniqueFd fd(
          ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (how == Truncate::OnOpen ? O_TRUNC : 0)));
      ASSERT_TRUE(fd);
      if (how == Truncate::Ftruncate) {
        ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
      }
      ASSERT_EQ(::write(fd.get(), content.data(), cut), static_cast<ssize_t>(cut));
      // 50 ms exceeds the 30 ms quiet window, so only the open-writer rule keeps the half from
      // being announced.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(::write(fd.get(), content.data() + cut, content.size() - cut),
                static_cast<ssize_t>(content.size() - cut));
    }
    ASSERT_TRUE(eventually([&] { return seen.size() > before; }));
    // The extra 300 ms lets any later announcement arrive before every content since before is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(seen.mu);
    for (size_t i = before; i < seen.contents.size(); ++i) {
      EXPECT_EQ(seen.contents[i], content) << "announced while half written";
    }
  }
}

// A burst of 20 writes within 200 ms makes at most two announcements, the
// last one with the final content; a single edit after a quiet spell is
// announced on its own.
TEST(Watcher, BurstsAreCoalescedAndTheLastWriteIsAnnounced) {
  TempDir dir;
  const std::string path = dir.write("TODO.md", "### A\n");
  Seen seen;
  auto w = watch(dir.path(), seen.callback(path));
  std::string last;
  for (int i = 0; i < 20; ++i) {
    last = fmt::format("### A\n- [ ] Edit {} <!-- id:b{:05d} -->\n", i, i);
    dir.write("TODO.md", last);
    // 9 ms between writes is shorter than the 30 ms quiet window, so announcements are spaced by
    // the 200 ms minimum interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(9));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen.mu);
    return !seen.contents.empty() && seen.contents.back() == last;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(seen.size(), 2u);
  {
    std::lock_guard lock(seen.mu);
    for (size_t i = 1; i < seen.at.size(); ++i) {
      // 190 ms leaves slack, since the callback stamps its time after sampling and logging, later
      // than the time the watcher records.
      EXPECT_GE(seen.at[i] - seen.at[i - 1], std::chrono::milliseconds(190));
    }
  }

  size_t before = seen.size();
  dir.write("TODO.md", "### Single edit\n");
  ASSERT_TRUE(eventually([&] { return seen.size() == before + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen.size(), before + 1);
}

TEST(Watcher, OnlyAnExistingDirectoryCanBeWatched) {
  TempDir dir;
  dir.write("file", "x");
  // A missing path fails at stat with the errno text; an existing regular file fails with EINVAL
  // under the watch prefix.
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
  // 1 ms quiet and interval make onChange calls as frequent as possible while unregistering stops
  // the watcher.
  deps.watcher.quiet = std::chrono::milliseconds(1);
  deps.watcher.minInterval = std::chrono::milliseconds(1);
  auto s = std::move(*Server::create(std::move(deps)));
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(s->registerProject(fx.scope("p")));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // Alternating two backlogs makes every write a real change.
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
