// Whether a dispatched agent still runs, from what its launcher leaves in the
// task's directory: agent.pid (the launcher's pid, written before the agent
// starts) and agent.exit (the agent's exit status, written when it ends).
// Typing into a pane whose agent has ended types into a shell, so follow-ups
// ask this first. Reads files and /proc only; thread-safe.
#pragma once

#include <string>

namespace orvane::core {

enum class Liveness {
  Running,  // the recorded launcher still runs this task's run-agent.sh
  Ended,    // the exit status is written, or the launcher is gone (^C ends
            // it without one), or its pid now names another program
  Unknown,  // no pid recorded: a launcher of an older version, or not started yet
};

// The launcher's pid file and the agent's exit file in the task directory.
std::string agentPidFile(const std::string& home, const std::string& taskID);
std::string agentExitFile(const std::string& home, const std::string& taskID);

Liveness launcherLiveness(const std::string& home, const std::string& taskID);

}  // namespace orvane::core
