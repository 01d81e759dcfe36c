/*
 * Writes timestamped lines to the debug log, either through newDebugLogger, which reopens the file
 * and writes once per message, or through BufferedLog. In BufferedLog, callers stamp a line and
 * append it to a shared pending string under the Sink's mutex, and one writer thread swaps the
 * whole string out and writes it as a batch. flush() waits until the written count reaches the
 * queued count seen when it was called. Once the destructor sets stopping, the writer drains what
 * is left and sets stopped, and any later line is written directly. readLogs returns the tail of
 * the same file.
 */
#include "base/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace orvane {

// For example, tv_nsec 120000000 formats as "120000000" and is trimmed to ".12", and a tm_gmtoff
// of -19800 gives "-05:30" (19800 / 3600 = 5, 1800 / 60 = 30).
std::string rfc3339Nano(const timespec& ts) {
  struct tm local {};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (ts.tv_nsec != 0) {
    std::string frac = fmt::format("{:09}", ts.tv_nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.append(".").append(frac);
  }
  long off = local.tm_gmtoff;
  // A zero offset is written as "Z" rather than "+00:00".
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {

// "<stamp> <message>\n": the stamp is the moment of logging, not of writing.
std::string stampedLine(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = rfc3339Nano(now);
  line.reserve(line.size() + message.size() + 2);
  line.append(" ").append(message).append("\n");
  return line;
}

// Whole lines only: with O_APPEND one write lands in one piece, even among
// several processes appending to the same log.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written drops the line
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Cap on the bytes waiting for the writer. Lines beyond it are not queued, only counted.
constexpr size_t kMaxPending = 4 << 20;

}  // namespace

Logger newDebugLogger(const std::string& home) {
  // Every message creates the directory if needed and reopens the file, so a failed open simply
  // drops that line.
  return [dir = paths::orvaneDirOf(home), path = paths::debugLogPath(home)](std::string_view msg) {
    ::mkdir(dir.c_str(), 0700);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd) writeAll(fd.get(), stampedLine(msg));
  };
}

struct BufferedLog::Sink {
  UniqueFd fd;
  std::mutex mu;
  std::condition_variable wake;     // lines queued, or stopping
  std::condition_variable written;  // a batch is in the file
  std::string pending;
  uint64_t queuedLines = 0, writtenLines = 0, dropped = 0;
  bool stopping = false, stopped = false;

  void log(std::string_view message) {
    std::string line = stampedLine(message);
    std::lock_guard lock(mu);
    if (stopped) return writeAll(fd.get(), line);  // the writer is gone: in order, directly
    if (pending.size() + line.size() > kMaxPending) {
      ++dropped;
      return;
    }
    // The first line accepted after drops is preceded by a warning carrying their count. That
    // warning does not add to queuedLines, but it goes out in the same batch.
    if (dropped > 0) {
      pending += stampedLine(fmt::format("level=warn component=log event=dropped count={}",
                                         std::exchange(dropped, 0)));
    }
    pending += line;
    ++queuedLines;
    wake.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !pending.empty() || stopping; });
      // The loop ends only when stopping and nothing is pending, so lines queued before the
      // destructor are still written.
      if (pending.empty()) break;
      std::string batch = std::exchange(pending, {});
      // Captured before unlocking, so lines queued during the write count toward the next batch.
      const uint64_t upTo = queuedLines;
      lock.unlock();
      writeAll(fd.get(), batch);
      lock.lock();
      writtenLines = upTo;
      written.notify_all();
    }
    // Set under the lock, so a log() that sees it writes the line itself.
    stopped = true;
    written.notify_all();
  }
};

BufferedLog::BufferedLog(const std::string& path) : sink_(std::make_shared<Sink>()) {
  sink_->fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // With no file there is no writer thread, and logger() returns an empty Logger.
  if (!sink_->fd) return;
  writer_ = std::jthread([sink = sink_] { sink->run(); });
}

BufferedLog::~BufferedLog() {
  {
    std::lock_guard lock(sink_->mu);
    sink_->stopping = true;
  }
  sink_->wake.notify_one();
  if (writer_.joinable()) writer_.join();
}

Logger BufferedLog::logger() const {
  if (!sink_->fd) return {};
  return [sink = sink_](std::string_view message) { sink->log(message); };
}

void BufferedLog::flush() {
  std::unique_lock lock(sink_->mu);
  const uint64_t upTo = sink_->queuedLines;
  // Waits only for lines queued before this call, or until the writer has stopped.
  sink_->written.wait(lock, [&] { return sink_->stopped || sink_->writtenLines >= upTo; });
}

namespace dbg {
std::string prefix(std::string_view level, std::string_view component, std::string_view event) {
  std::string out = "level=";
  out.append(level).append(" component=").append(component).append(" event=").append(event);
  return out;
}
}  // namespace dbg

}  // namespace orvane

namespace orvane {
std::string readLogs(const std::string& home, int lines) {
  auto content = files::readFile(paths::debugLogPath(home));
  if (!content) return "";
  auto all = splitView(*content, '\n');
  const size_t total = all.size();
  // A non-positive count means 50. With 120 lines and lines=50, first is 70 and the header reads
  // "last 50 of 120".
  const size_t n = lines <= 0 ? 50 : static_cast<size_t>(lines);
  std::string out;
  size_t first = 0;
  if (n >= total) {
    out = fmt::format("Showing all {} lines\n\n", total);
  } else {
    out = fmt::format("Showing last {} of {} lines\n\n", n, total);
    first = total - n;
  }
  for (size_t i = first; i < total; ++i) {
    if (i > first) out.push_back('\n');
    out.append(all[i]);
  }
  return out;
}
}  // namespace orvane
