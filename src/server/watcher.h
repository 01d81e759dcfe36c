// Notices when a project's backlog file or its checked-out branch changes:
// inotify on the repository root and its .git directory, or, when inotify is
// unavailable, a 250 ms modification-time poll. With inotify a change is
// announced once the files have been still for a short quiet window, at most
// once per minimum interval however long a burst of writes goes on, and
// never while a writer that modified a tracked file in place still holds it
// open (a half-written backlog would show a half board), unless it stays
// open and still for longer than the writer grace.
// Each real change calls onChange on the watcher's own thread, so one
// project's change callbacks never overlap. The mode is chosen once.
// Thread-safety: stop() may be called from any thread but not from onChange.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/debuglog.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/trigger.h"

namespace orvane::server {

struct ParseStats {
  int tasks = 0;
  int errors = 0;
};
using ParseFunc = std::function<ParseStats(const std::string& backlogPath)>;

struct WatcherOptions {
  std::chrono::milliseconds quiet{30};          // still this long before a change is announced
  std::chrono::milliseconds minInterval{200};   // between two announcements
  std::chrono::milliseconds writerGrace{1000};  // a still file held open longer is announced
  std::chrono::milliseconds pollInterval{250};
  bool forcePolling = false;  // tests: the fallback mode on purpose
};

class Watcher {
 public:
  // Errors: the inspection error of `dir`, or "watch <dir>: invalid
  // argument" when it is not a directory. inotify trouble is not an error:
  // the watcher polls instead and says so in the log.
  static Result<std::unique_ptr<Watcher>> start(const std::string& dir, const std::string& slug,
                                                std::function<void()> onChange, ParseFunc parse,
                                                Logger logf, WatcherOptions options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the loop (logging "action=stop" once) and waits for it.
  void stop();
  [[nodiscard]] bool polling() const { return inotify_.get() < 0; }

  // What the loop compares: the backlog's name and the states of it and of
  // .git/HEAD.
  struct FileState {
    int64_t modNanos = 0;
    int64_t size = 0;
    bool exists = false;
    bool operator==(const FileState&) const = default;
  };
  struct PollState {
    std::string tasksFilename;
    FileState tasks;
    FileState head;
    bool operator==(const PollState&) const = default;
  };

 private:
  Watcher() = default;
  PollState sample() const;
  bool isTracked(const std::string& dir, const std::string& name) const;
  // Reads the waiting events: true when one concerns a tracked file (or
  // events were lost). `writing` keeps the tracked files modified in place
  // and not closed since.
  bool readEvents(std::set<std::string>& writing);
  // Compares a new sample with `previous`; calls onChange when it differs.
  bool announce(PollState& previous);
  void logChange(const std::string& name);
  void eventLoop();
  void pollLoop();

  std::string dir_;
  std::string slug_;
  std::string gitDir_;
  std::function<void()> onChange_;
  ParseFunc parse_;
  Logger logf_;
  WatcherOptions options_;
  UniqueFd inotify_;
  int dirWatch_ = -1;
  int gitWatch_ = -1;
  Trigger stop_;  // fired once by stop()
  PollState initial_;
  std::once_flag stopOnce_;
  std::mutex joinMu_;
  std::jthread thread_;
};

}  // namespace orvane::server
