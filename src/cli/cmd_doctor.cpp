/*
 * Builds the doctor command spec: it runs the setup checks for the current directory and always
 * returns success. A failing check therefore shows in the printed summary, not as a command error.
 */
#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/project.h"
#include "daemon/port.h"
#include "setup/doctor.h"

namespace orvane::cli {
namespace {

constexpr const char* kDoctorLongHelp =
    R"(Run a battery of checks over the orvane setup and print a pass/fail
summary. Use it to self-diagnose a missing multiplexer, a daemon that is
not running, a dead router, an unregistered orchestrator or stale skills.)";

}  // namespace

CommandSpec doctorCommand() {
  return {.name = "doctor",
          .usage = "doctor",
          .shortHelp =
              "Diagnose the orvane setup — daemon, router, orchestrator, queue, config, and skills",
          .longHelp = kDoctorLongHelp,
          .args = {ArgRule::None, 0},
          .run = [](const Invocation&) -> Result<> {
            auto dir = currentDir();
            // When the current directory cannot be read, "." stands in so the checks still run.
            const std::string cwd = dir ? *dir : ".";
            // The repo and slug lookups are handed over as callables bound to cwd, not resolved
            // here.
            setup::runDoctor({.mainRepo = [cwd] { return resolveMainRepo(cwd); },
                              .slug = [cwd] { return projectSlug(cwd); },
                              .port = daemon::daemonPort});
            return {};
          }};
}

}  // namespace orvane::cli
