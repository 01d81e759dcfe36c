// The per-user debug log, <home>/.orvane/debug.log: one timestamped line per
// message, appended with a single write so that several processes can log at
// once. Structured messages read "level=<l> component=<c> event=<e> fields".
// Logging never fails: a message that cannot be written is dropped.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace orvane {

// Takes one already formatted message. An empty Logger discards.
using Logger = std::function<void(std::string_view message)>;

// A Logger appending to <home>/.orvane/debug.log (0600, directory 0700),
// opening and closing the file per message.
Logger newDebugLogger(const std::string& home);

// A Logger for a busy process (the daemon logs a line per request): a line is
// stamped when it is logged and queued, and a thread of the log's own
// appends whatever has queued with one write, so no reply waits for the
// disk. Destruction writes every queued line before it returns; copies of
// logger() used after that write their lines directly. Lines beyond 4 MiB
// waiting for a stuck disk are dropped and counted in the next line written.
class BufferedLog {
 public:
  // Appends to `path` (created 0600), kept open for the log's whole life.
  // An unopenable file gives a log that discards.
  explicit BufferedLog(const std::string& path);
  ~BufferedLog();
  BufferedLog(const BufferedLog&) = delete;
  BufferedLog& operator=(const BufferedLog&) = delete;

  [[nodiscard]] Logger logger() const;
  // Returns once every line logged before the call is in the file.
  void flush();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::jthread writer_;
};

// RFC 3339 local time with up to nine fraction digits, trailing zeros (and an
// all-zero fraction) dropped: 2026-03-14T09:26:53.58979+01:00.
std::string rfc3339Nano(const timespec& ts);

namespace dbg {

std::string prefix(std::string_view level, std::string_view component, std::string_view event);

template <class... Args>
void log(const Logger& logger, std::string_view level, std::string_view component,
         std::string_view event, fmt::format_string<Args...> format, Args&&... args) {
  if (!logger) return;
  std::string line = prefix(level, component, event);
  std::string fields = fmt::format(format, std::forward<Args>(args)...);
  if (!fields.empty()) line.append(" ").append(fields);
  logger(line);
}

template <class... Args>
void info(const Logger& l, std::string_view component, std::string_view event,
          fmt::format_string<Args...> format, Args&&... args) {
  log(l, "info", component, event, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(const Logger& l, std::string_view component, std::string_view event,
          fmt::format_string<Args...> format, Args&&... args) {
  log(l, "warn", component, event, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(const Logger& l, std::string_view component, std::string_view event,
           fmt::format_string<Args...> format, Args&&... args) {
  log(l, "error", component, event, format, std::forward<Args>(args)...);
}

}  // namespace dbg
}  // namespace orvane

namespace orvane {
// The tail of <home>/.orvane/debug.log as `orvane logs` shows it: a
// "Showing all %d lines" / "Showing last %d of %d lines" header, a blank line
// and the lines. A non-positive count means 50; an unreadable log gives "".
std::string readLogs(const std::string& home, int lines);
}  // namespace orvane
