// Running the built orvane binary from whole-program tests, with HOME and
// ORVANE_HOME pointed at the test's own directory.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"
#include "support/test_support.h"

namespace orvane::testing {

struct CliRun {
  std::string out;
  std::string err;
  int status = 0;
};

// `program` is how the binary is started: another path to it, or a command
// that runs it as another user.
inline CliRun runOrvane(const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& home, std::vector<std::string> extraEnv = {},
                        std::vector<std::string> program = {ORVANE_BIN}) {
  std::vector<std::string> argv = std::move(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> dropped{"HOME", "ORVANE_HOME", "GIT_DIR", "GIT_WORK_TREE", "TMUX"};
  for (const auto& e : extraEnv) dropped.push_back(e.substr(0, e.find('=')));  // overrides
  auto env = proc::environWithout(dropped);
  env.push_back("HOME=" + home);
  env.push_back("ORVANE_HOME=" + home);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto r = proc::run(argv, {.cwd = cwd, .env = env, .timeout = std::chrono::seconds(60)});
  if (!r) return {"", r.error().message(), -1};
  return {r->out, r->err, r->exitCode};
}

}  // namespace orvane::testing
