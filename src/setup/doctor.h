// `orvane doctor`: checks the setup seen from the current directory, one
// line per check as it goes (multiplexer, configuration, backlog, the
// agents' commands, daemon,
// orchestrator and router, action queue, skills), then a summary of what
// failed with a hint for each. It never fails. Its only side effects are
// those of what it calls: the backlog parse and the queue's polling request,
// which leases pending actions like a router does.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "backlog/model.h"
#include "backlog/parser.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/process.h"
#include "setup/runtimes.h"

namespace orvane::setup {

struct DoctorEnv {
  std::FILE* out = stdout;
  LookPath lookPath = proc::lookPath;
  std::function<Result<std::string>()> home = paths::home;
  // The main repository and the project slug of the current directory.
  std::function<Result<std::string>()> mainRepo;
  std::function<Result<std::string>()> slug;
  std::function<Result<backlog::TaskFile>(const std::string&)> parseBacklog = backlog::parseTasks;
  // The daemon's port; the command passes its port lookup.
  std::function<int()> port;
  std::function<uid_t()> euid = ::geteuid;
  // Each request to the daemon.
  std::chrono::milliseconds timeout{2000};
};

void runDoctor(const DoctorEnv& env);

}  // namespace orvane::setup
