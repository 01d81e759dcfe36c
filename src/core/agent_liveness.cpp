/*
 * Tells whether a task's launcher still runs. It reads the exit file and the pid file from the
 * task directory, probes the pid with signal 0, and then checks /proc to see whether that pid
 * still runs this task's run-agent.sh.
 */
#include "core/agent_liveness.h"

#include <signal.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/strings.h"
#include "core/meta.h"

namespace orvane::core {

std::string agentPidFile(const std::string& home, const std::string& taskID) {
  return files::joinPath(taskDir(home, taskID), "agent.pid");
}

std::string agentExitFile(const std::string& home, const std::string& taskID) {
  return files::joinPath(taskDir(home, taskID), "agent.exit");
}

Liveness launcherLiveness(const std::string& home, const std::string& taskID) {
  if (files::exists(agentExitFile(home, taskID))) return Liveness::Ended;
  auto text = files::readFile(agentPidFile(home, taskID));
  if (!text) return Liveness::Unknown;
  std::string_view digits = trimSpace(*text);
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Anything but a whole number above 1 is Unknown, such as "12x", "" or "1"; kill on 0 or a
  // negative pid would address process groups.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1) {
    return Liveness::Unknown;
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) return Liveness::Ended;
  // A pid is reused once its process is gone: it counts only while its
  // command line still names this task's launcher.
  auto cmdline = files::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  // A missing cmdline while /proc exists means the process is gone; without /proc nothing can be
  // told.
  if (!cmdline) return files::exists("/proc/self") ? Liveness::Ended : Liveness::Unknown;
  const std::string launcher = "/tasks/" + taskID + "/run-agent.sh";
  for (auto arg : splitView(*cmdline, '\0')) {
    if (arg.ends_with(launcher)) return Liveness::Running;
  }
  return Liveness::Ended;
}

}  // namespace orvane::core
