/*
 * Watches a project directory for changes to its backlog files and to .git/HEAD, and calls
 * onChange on a thread of its own. start checks the directory and takes an initial sample. It then
 * runs eventLoop on inotify, or pollLoop on a timer when polling is forced or inotify setup fails.
 * Both loops go through announce, which compares a fresh sample of name, size, mtime and existence
 * with the previous one and calls nothing when they match. The stop trigger ends either loop; stop
 * fires it once and joins.
 */
#include "server/watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"

namespace orvane::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kEvents =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// A missing file yields the default state (exists false, zeros), so creation and deletion both
// compare as changes. modNanos joins the two fields: 2 s and 5 ns give 2000000005.
Watcher::FileState inspect(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {.modNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          .size = static_cast<int64_t>(st.st_size),
          .exists = true};
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::start(const std::string& dir, const std::string& slug,
                                                std::function<void()> onChange, ParseFunc parse,
                                                Logger logf, WatcherOptions options) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(Error::fromErrno(errno).wrap("stat " + dir));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(EINVAL).wrap("watch " + dir));

  std::unique_ptr<Watcher> w(new Watcher());
  w->dir_ = dir;
  w->slug_ = slug;
  w->gitDir_ = files::joinPath(dir, ".git");
  // Empty callbacks become no-ops so the loops can call them unchecked.
  w->onChange_ = onChange ? std::move(onChange) : [] {};
  w->parse_ = std::move(parse);
  w->logf_ = logf ? std::move(logf) : [](std::string_view) {};
  w->options_ = options;
  if (!w->stop_.valid()) return fail(Error::fromErrno(errno).wrap("watch " + dir));

  // Sampled before start() returns: a change made right after it is seen
  // even when the loop's thread starts late.
  w->initial_ = w->sample();
  // Starts pollLoop and logs why; it serves both forced polling and every inotify setup failure.
  auto fallback = [&](std::string_view reason) {
    dbg::info(w->logf_, "watcher", "watch", "action=start slug={} mode=poll fallback_reason={}",
              slug, reason);
    w->thread_ = std::jthread([raw = w.get()] { raw->pollLoop(); });
    return std::move(w);
  };

  if (options.forcePolling) return fallback("forced");
  w->inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!w->inotify_) {
    w->logf_(fmt::format(
        "watcher: cannot create a change notification watcher, polling modification times: {}",
        Error::fromErrno(errno).message()));
    return fallback("newwatcher_failed");
  }
  w->dirWatch_ = ::inotify_add_watch(w->inotify_.get(), dir.c_str(), kEvents);
  if (w->dirWatch_ < 0) {
    int err = errno;
    // Resetting the descriptor makes polling() report true for the fallback.
    w->inotify_.reset();
    w->logf_(fmt::format("watcher: cannot watch {}, polling modification times: {}", dir,
                         Error::fromErrno(err).message()));
    return fallback("add_failed");
  }
  struct stat gs {};
  // A missing .git directory is not an error; gitWatch_ then stays -1 and no HEAD events arrive.
  if (::stat(w->gitDir_.c_str(), &gs) == 0 && S_ISDIR(gs.st_mode)) {
    w->gitWatch_ = ::inotify_add_watch(w->inotify_.get(), w->gitDir_.c_str(), kEvents);
    if (w->gitWatch_ < 0) {
      w->logf_(fmt::format("watcher: cannot watch {}: {}", w->gitDir_,
                           Error::fromErrno(errno).message()));
    }
  }
  dbg::info(w->logf_, "watcher", "watch", "action=start slug={} mode=inotify", slug);
  w->thread_ = std::jthread([raw = w.get()] { raw->eventLoop(); });
  return w;
}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  std::call_once(stopOnce_, [&] {
    stop_.fire();
    dbg::info(logf_, "watcher", "watch", "action=stop slug={}", slug_);
  });
  std::lock_guard lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

Watcher::PollState Watcher::sample() const {
  PollState s;
  s.tasksFilename = paths::resolveTasksFilename(dir_);
  s.tasks = inspect(files::joinPath(dir_, s.tasksFilename));
  s.head = inspect(files::joinPath(gitDir_, "HEAD"));
  return s;
}

bool Watcher::isTracked(const std::string& dir, const std::string& name) const {
  if (dir == dir_) return name == "TODO.md" || name == "TODO.local.md";
  return dir == gitDir_ && name == "HEAD";
}

void Watcher::logChange(const std::string& name) {
  ParseStats stats;
  if (parse_) stats = parse_(files::joinPath(dir_, name));
  dbg::info(logf_, "watcher", "watch", "action=change slug={} path={} tasks={} errors={}", slug_,
            name, stats.tasks, stats.errors);
}

bool Watcher::announce(PollState& previous) {
  PollState current = sample();
  if (current == previous) return false;
  previous = current;
  logChange(current.tasksFilename);
  onChange_();
  return true;
}

bool Watcher::readEvents(std::set<std::string>& writing) {
  alignas(inotify_event) char buf[16 * 1024];
  bool relevant = false;
  for (;;) {
    // The descriptor is non-blocking, so reading goes on until read returns -1 with no more events
    // (or 0), then reports what was seen.
    ssize_t len = ::read(inotify_.get(), buf, sizeof buf);
    if (len < 0 && errno == EINTR) continue;
    if (len <= 0) return relevant;
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Each record is the fixed header followed by ev->len bytes of name, so the offset advances
      // by both.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost, closes among them: look again, trust no writer.
        writing.clear();
        relevant = true;
        continue;
      }
      // Events without a name concern the watched directory itself; every tracked file is a named
      // entry in it.
      if (!(ev->mask & kEvents) || ev->len == 0) continue;
      const std::string* d = ev->wd == dirWatch_ ? &dir_ : ev->wd == gitWatch_ ? &gitDir_ : nullptr;
      if (d == nullptr || !isTracked(*d, ev->name)) continue;
      relevant = true;
      std::string key = *d + "/" + ev->name;
      // Written in place (opened, truncated, written): half there until its
      // writer closes it. Replaced by a rename or removed: whole, or gone.
      if (ev->mask & (IN_MODIFY | IN_CREATE)) {
        writing.insert(std::move(key));
      } else {
        writing.erase(key);
      }
    }
  }
}

void Watcher::eventLoop() {
  PollState previous = initial_;
  bool pending = false;  // a change seen and not announced yet
  Clock::time_point lastEvent{};
  Clock::time_point lastAnnounce = Clock::now() - options_.minInterval;
  std::set<std::string> writing;
  for (;;) {
    auto due = [&] {
      // The deadline is the later of two times. One is lastEvent plus quiet, or plus writerGrace
      // while a tracked file written in place is still open. The other is lastAnnounce plus
      // minInterval. With defaults, an event at 100 ms after an announcement at 0 gives max(130,
      // 200) = 200 ms.
      auto at = lastEvent + (writing.empty() ? options_.quiet : options_.writerGrace);
      return std::max(at, lastAnnounce + options_.minInterval);
    };
    // With nothing pending, -1 blocks until an event or stop; a passed deadline becomes 0 so poll
    // returns at once.
    int timeout = -1;
    if (pending) {
      // Rounding up keeps poll from waking just before the deadline and looping without
      // announcing.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due() - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      logf_(fmt::format("watcher: error watching {}: {}", dir_, Error::fromErrno(errno).message()));
      return;
    }
    // Stop is checked before events, so a stop during a burst ends the loop without a final
    // announcement.
    if (fds[1].revents & POLLIN) return;
    if ((fds[0].revents & POLLIN) && readEvents(writing)) {
      pending = true;
      lastEvent = Clock::now();
    }
    if (pending && Clock::now() >= due()) {
      pending = false;
      writing.clear();  // a writer still holding the file after the grace is not waited for again
      auto at = Clock::now();
      if (announce(previous)) {
        // Only a real change moves lastAnnounce, so a skipped check does not delay the next
        // announcement.
        lastAnnounce = at;
      } else {
        dbg::info(logf_, "watcher", "watch", "action=skip slug={} reason=no_change", slug_);
      }
    }
  }
}

void Watcher::pollLoop() {
  PollState previous = initial_;
  for (;;) {
    pollfd stop{stop_.fd(), POLLIN, 0};
    int n = ::poll(&stop, 1, static_cast<int>(options_.pollInterval.count()));
    if (n < 0 && errno == EINTR) continue;
    // Anything but a timeout (the stop trigger or an error other than EINTR) ends the loop.
    if (n != 0) return;
    announce(previous);
  }
}

}  // namespace orvane::server
