#include "base/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace orvane {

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
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Logger newDebugLogger(const std::string& home) {
  return [dir = paths::orvaneDirOf(home), path = paths::debugLogPath(home)](std::string_view msg) {
    ::mkdir(dir.c_str(), 0700);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string line = rfc3339Nano(now);
    line.reserve(line.size() + msg.size() + 2);
    line.append(" ").append(msg).append("\n");
    // One write per line keeps lines of concurrent processes whole.
    ssize_t n;
    do {
      n = ::write(fd.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
  };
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
