/*
 * Runs an App as a message loop across threads. An input thread polls the terminal's input, its
 * signal descriptor and a wake pipe, decodes keys and posts KeyMsg or WindowSizeMsg into a queue
 * guarded by mu_, and task threads post the message their Cmd returns. The calling thread draws,
 * waits on the condition variable for a batch or the earliest timer, passes each message to
 * update, executes the returned Cmd, fires due timers and joins finished tasks. On the way out the
 * wake pipe ends the input thread, then every task is asked to stop and is joined.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tui/keys.h"
#include "tui/screen.h"

namespace orvane::tui {
namespace {

using Clock = std::chrono::steady_clock;

// How long a lone ESC (or half a sequence) waits for the rest.
constexpr int kEscapeWaitMs = 30;

class Loop {
 public:
  Loop(const App& app, Terminal& term) : app_(app), term_(term) {}

  // The wake pipe must exist before the input thread starts, since that thread polls its read end;
  // shutdown runs whatever loop returns, errors included.
  Result<> run(std::string typed) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail(errors::lastErrno().wrap("wake pipe"));
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
    auto result = loop(std::move(typed));
    shutdown();
    return result;
  }

 private:
  Result<> loop(std::string typed) {
    // The first draw happens with width_ 0 and writes nothing; this size, handled in the first
    // batch, lets the next pass draw the first frame.
    post(windowSize());
    if (!typed.empty()) {
      // Keys typed before the loop are decoded here, before the input thread starts, since
      // afterwards only that thread touches decoder_; a partial sequence left pending carries over
      // into its decoding.
      for (auto& k : decoder_.feed(typed)) post(KeyMsg{std::move(k)});
    }
    input_ = std::jthread([this] { readInput(); });
    try {
      // A quit command from init ends the program at once, with success.
      if (!execute(app_.init())) return {};
      for (;;) {
        if (auto r = draw(); !r) return r;
        std::vector<Msg> batch;
        if (!waitForWork(batch)) return {};
        for (auto& msg : batch) {
          // The loop applies a new size and marks every line stale before update sees it, so the
          // next draw clears and repaints at that size.
          if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
            width_ = size->width;
            height_ = size->height;
            frames_.invalidate();
          }
          // execute is false only for Quit, which ends the loop and leaves the rest of the batch
          // unhandled.
          if (!execute(app_.update(msg))) return {};
        }
        // Messages produced by timers are queued and handled in the next batch, after one more
        // draw.
        fireTimers();
        if (quit_) return {};
        reapTasks();
      }
    } catch (const std::exception& e) {
      return fail(fmt::format("terminal board: {}", e.what()));
    }
  }

  // The terminal's size; a terminal that does not know its own (a pty
  // nobody sized) gets the classic 80x24 rather than no screen at all.
  WindowSizeMsg windowSize() const {
    auto size = term_.size();
    if (!size || size->width <= 0 || size->height <= 0) return WindowSizeMsg{80, 24};
    return WindowSizeMsg{size->width, size->height};
  }

  // False when the command ends the program.
  bool execute(Cmd cmd) {
    switch (cmd.kind) {
      case Cmd::Kind::None:
        return true;
      case Cmd::Kind::Quit:
        quit_ = true;
        return false;
      case Cmd::Kind::Timer:
        // The timer is kept in insertion order, not deadline order, and runs later on this thread
        // in fireTimers.
        timers_.push_back({Clock::now() + cmd.delay, std::move(cmd.fn)});
        return true;
      case Cmd::Kind::Task: {
        // The shared done flag lets reapTasks join only threads whose body has finished, so
        // joining never stalls the loop.
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back({std::jthread([this, fn = std::move(cmd.fn), done](std::stop_token stop) {
                            auto msg = fn(stop);
                            // A task stopped by shutdown drops its message instead of posting it.
                            if (msg && !stop.stop_requested()) post(std::move(*msg));
                            done->store(true);
                          }),
                          done});
        return true;
      }
    }
    return true;
  }

  void fireTimers() {
    auto now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      // The function is moved out before the entry is erased, since erase invalidates the entry.
      auto fn = std::move(it->fn);
      it = timers_.erase(it);
      // A timer's function gets a stop token that can never be stopped, and its message joins the
      // queue rather than going to update directly.
      if (auto msg = fn(std::stop_token{})) post(std::move(*msg));
    }
  }

  // Waits for messages (or the next timer); false when a termination
  // signal asked the program to end.
  bool waitForWork(std::vector<Msg>& batch) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || terminate_; };
    // With no timers the wait has no deadline; otherwise it ends at the earliest deadline, found
    // by a scan since timers_ is unsorted, and may return an empty batch so the loop can fire that
    // timer.
    if (timers_.empty()) {
      cv_.wait(lock, ready);
    } else {
      auto next = timers_.front().at;
      for (const auto& t : timers_) next = std::min(next, t.at);
      cv_.wait_until(lock, next, ready);
    }
    // A termination request ends the loop even while messages are still queued; those are never
    // handled.
    if (terminate_) return false;
    while (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return true;
  }

  Result<> draw() {
    // Nothing is written before a size is known, or when FrameWriter finds no line changed.
    if (width_ <= 0 || height_ <= 0) return {};
    std::string bytes = frames_.render(app_.view(), width_, height_);
    if (bytes.empty()) return {};
    return term_.write(bytes);
  }

  // Called from the input thread, task threads and the loop thread itself; the notify comes after
  // the lock is released.
  void post(Msg msg) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(msg));
    }
    cv_.notify_one();
  }

  void requestTerminate() {
    {
      std::lock_guard lock(mu_);
      terminate_ = true;
    }
    cv_.notify_one();
  }

  void readInput() {
    for (;;) {
      pollfd fds[3] = {{.fd = term_.inputFd(), .events = POLLIN, .revents = 0},
                       {.fd = term_.signalFd(), .events = POLLIN, .revents = 0},
                       {.fd = wakeRead_.get(), .events = POLLIN, .revents = 0}};
      // Without a pending partial sequence poll waits forever; with one, 30 ms of silence flushes
      // it as keys, which is how a lone ESC is told apart from the start of an escape sequence.
      int r = ::poll(fds, 3, decoder_.pending() ? kEscapeWaitMs : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return requestTerminate();
      }
      // A readable wake pipe means shutdown has begun; returning before the other descriptors are
      // looked at posts nothing more.
      if (fds[2].revents != 0) return;
      if (r == 0) {
        for (auto& k : decoder_.flush()) post(KeyMsg{std::move(k)});
        continue;
      }
      // Signals are drained together: a terminate request wins over a resize, and a resize posts
      // the terminal's size as read now.
      if (fds[1].revents != 0) {
        auto s = term_.drainSignals();
        if (s.terminate) return requestTerminate();
        if (s.resized) {
          post(windowSize());
        }
      }
      if (fds[0].revents != 0) {
        char buf[4096];
        ssize_t n = ::read(term_.inputFd(), buf, sizeof buf);
        // An interrupted read, or a nonblocking one with nothing ready, goes back to poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The terminal went away: nothing more will be typed.
        if (n <= 0) return requestTerminate();
        for (auto& k : decoder_.feed(std::string_view(buf, static_cast<size_t>(n)))) {
          post(KeyMsg{std::move(k)});
        }
      }
    }
  }

  // Only finished tasks are joined; their bodies have returned, so join comes back right away.
  void reapTasks() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void shutdown() {
    char byte = 'q';
    // One byte makes the input thread's poll return; the write's result is not needed.
    ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
    (void)ignored;
    if (input_.joinable()) input_.join();
    // Stop is requested of every task before any is joined, so they can all wind down while the
    // list's jthread destructors join them one by one.
    for (auto& t : tasks_) t.thread.request_stop();
    tasks_.clear();  // joins
  }

  struct Timer {
    Clock::time_point at;
    Cmd::Fn fn;
  };
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const App& app_;
  Terminal& term_;
  KeyDecoder decoder_;  // input thread only
  // Used only on the loop thread, in draw and on a resize.
  FrameWriter frames_;
  int width_ = 0;
  int height_ = 0;
  bool quit_ = false;
  // Read in waitForWork under mu_, but only ever touched by the loop thread.
  std::vector<Timer> timers_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;

  // Guards queue_ and terminate_, which the input and task threads write.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  bool terminate_ = false;

  std::list<Task> tasks_;
  std::jthread input_;
};

}  // namespace

Result<> runProgram(const App& app, Terminal& terminal, std::string typed) {
  Loop loop(app, terminal);
  return loop.run(std::move(typed));
}

}  // namespace orvane::tui
