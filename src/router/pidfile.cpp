/*
 * Manages the router's pid file, one line of pid, start time and port, and uses /proc to tell
 * whether the process it names is still that router. The start time guards against a reused pid: a
 * record counts as live only while the pid's current start time matches it. writeRouterPidFile
 * records the caller, and removeRouterPidFile deletes the file only while it still names the
 * caller. reapStaleRouter and stopRouters send SIGTERM to live routers named in one file or in a
 * directory's router-*.pid files.
 */
#include "router/pidfile.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

namespace orvane::router {
namespace {

using namespace std::chrono_literals;

template <class T>
bool parseNumber(std::string_view s, T& out) {
  // The whole string must be consumed, so "12x" and "" both fail.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Without a readable start time there is no record to write or compare.
std::optional<RouterRecord> self(int port) {
  auto start = processStartTime(::getpid());
  if (!start) return std::nullopt;
  return RouterRecord{::getpid(), *start, port};
}

}  // namespace

namespace {

struct ProcStat {
  char state = '?';
  uint64_t startTime = 0;
};

std::optional<ProcStat> procStat(pid_t pid, const std::string& proc) {
  if (pid < 1) return std::nullopt;
  auto stat = files::readFile(proc + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: count the
  // fields after its last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = splitView(std::string_view(*stat).substr(close + 1), ' ');
  // fields[0] is empty (the blank after ')'), fields[1] the state (field 3):
  // field 22 is fields[20].
  if (fields.size() < 21) return std::nullopt;
  ProcStat out;
  // The state must be a single letter such as Z, and field 22 must parse in full as a number.
  if (fields[1].size() != 1 || !parseNumber(fields[20], out.startTime)) return std::nullopt;
  out.state = fields[1][0];
  return out;
}

}  // namespace

std::optional<uint64_t> processStartTime(pid_t pid, const std::string& proc) {
  auto stat = procStat(pid, proc);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

std::optional<RouterRecord> parseRouterRecord(std::string_view text) {
  auto parts = splitView(trimSpace(text), ' ');
  if (parts.size() != 3) return std::nullopt;
  RouterRecord r;
  if (!parseNumber(parts[0], r.pid) || !parseNumber(parts[1], r.startTime) ||
      !parseNumber(parts[2], r.port) || r.pid < 2 || r.port < 0) {
    return std::nullopt;
  }
  return r;
}

std::optional<RouterRecord> readRouterRecord(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  return parseRouterRecord(*text);
}

bool isLiveRouter(const RouterRecord& record, const std::string& proc) {
  if (record.pid < 2) return false;
  auto stat = procStat(record.pid, proc);
  // A zombie has ended already; only its parent has yet to notice.
  if (!stat || stat->startTime != record.startTime || stat->state == 'Z') return false;
  // Probing with signal 0: EPERM means another user's process.
  return ::kill(record.pid, 0) == 0;
}

void reapStaleRouter(const std::string& path) {
  auto record = readRouterRecord(path);
  // A missing record, one naming this very process, or one no longer live is left alone.
  if (!record || record->pid == ::getpid() || !isLiveRouter(*record)) return;
  ::kill(record->pid, SIGTERM);
  // Polls every 50 ms for up to two seconds. It sends nothing beyond SIGTERM and returns even if
  // the process is still alive.
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < deadline && isLiveRouter(*record);) {
    std::this_thread::sleep_for(50ms);
  }
}

Result<> writeRouterPidFile(const std::string& path, int port) {
  auto me = self(port);
  if (!me) return fail("read own start time from /proc/self/stat");
  if (auto made = files::makeDirs(files::dirName(path), 0700); !made) return made;
  // Writes the three numbers separated by single blanks, the form parseRouterRecord expects.
  return files::atomicWrite(path, std::to_string(me->pid) + " " + std::to_string(me->startTime) +
                                      " " + std::to_string(me->port));
}

void removeRouterPidFile(const std::string& path) {
  auto record = readRouterRecord(path);
  // The port plays no part here; only pid and start time are compared, so a file written by
  // another router stays in place.
  auto me = self(0);
  if (record && me && record->pid == me->pid && record->startTime == me->startTime) {
    ::unlink(path.c_str());
  }
}

std::vector<pid_t> stopRouters(const std::string& orvaneDir, std::optional<int> port) {
  std::vector<pid_t> stopped;
  std::error_code ec;
  std::filesystem::directory_iterator it(orvaneDir, ec);
  // A directory that cannot be opened, or an error while stepping, ends the scan with whatever was
  // stopped so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("router-") || !name.ends_with(".pid")) continue;
    auto record = readRouterRecord(it->path().string());
    if (!record || record->pid == ::getpid()) continue;
    if (port && record->port != *port) continue;
    if (!isLiveRouter(*record)) continue;
    // Only pids that accepted SIGTERM are returned, and nothing waits for them to exit.
    if (::kill(record->pid, SIGTERM) == 0) stopped.push_back(record->pid);
  }
  return stopped;
}

}  // namespace orvane::router
