// orvane approve of a 50-file change on a repository of 2,000 files: the
// engine's median wall time and its own CPU time (git children excluded),
// and the whole command's median wall time.
//   build/bench/bench/bench_approve path/to/orvane [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench_util.h"
#include "core/approve.h"
#include "core/assembly.h"

using namespace orvane::bench;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string orvane = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  char tmpl[] = "/tmp/orvane-bench-XXXXXX";
  // mkdtemp fills in the X's; the repository, its worktree and the engine's home all live under
  // this one directory, which is removed at the end.
  const std::string root = mkdtemp(tmpl);
  const std::string repo = root + "/shop";
  const std::string worktree = root + "/worktree-shop/a1b2c3-add-greeting-file";
  setenv("ORVANE_HOME", (root + "/home").c_str(), 1);
  // Seeds the repository with a one-task backlog whose task a1b2c3 is marked [?], then builds the
  // change on the task's branch in its own worktree: 40 existing files appended to and 10 new
  // files, 50 in all, in one commit.
  sh(makeRepoOf2000Files(repo) +
     " && printf -- '---\\nrunner: tmux\\n---\\n"
     "### Backend <!-- id:l1st01 -->\\n- [?] Add greeting file <!-- id:a1b2c3 -->\\n' > TODO.md"
     " && git add -A && git commit -qm seed && git worktree add -q -b "
     "task/a1b2c3-add-greeting-file " +
     worktree + " && cd " + worktree +
     " && for f in $(seq 1 40); do echo changed >> src/d$f/f1.txt; done"
     " && for f in $(seq 1 10); do echo new > new$f.txt; done"
     " && git add -A && git commit -qm work");
  // Run after every approval, so each in-process round and each whole-command round starts from
  // the repository's state before approving.
  const std::string reset = "cd " + repo + " && git reset -q --hard HEAD~1";

  int devnull = ::open("/dev/null", O_WRONLY);
  int savedOut = ::dup(1);
  std::vector<double> engine, own, whole;
  for (int i = 0; i < rounds; ++i) {
    // Flushed before each dup2 so output buffered so far lands on the stream it was written for.
    std::fflush(stdout);
    ::dup2(devnull, 1);  // the engine's notices
    // Self CPU only: the git children the engine runs are not counted, so `own` is the engine's
    // share of its wall time.
    double c0 = selfCpuMs();
    auto t0 = Clock::now();
    auto project = orvane::core::buildProjectFor(repo, repo, repo, "shop");
    bool ok = project && orvane::core::Approve(**project).run("a1b2c3");
    engine.push_back(ms(Clock::now() - t0));
    own.push_back(selfCpuMs() - c0);
    std::fflush(stdout);
    ::dup2(savedOut, 1);
    if (!ok) return 1;
    sh(reset);

    t0 = Clock::now();
    // The built binary as a separate process, timed from spawn to exit.
    auto r = orvane::proc::run({orvane, "approve", "a1b2c3"}, {.cwd = repo});
    whole.push_back(ms(Clock::now() - t0));
    if (!r || r->exitCode != 0) return 1;
    sh(reset);
  }
  std::printf(
      "orvane approve (50-file change, 2,000 files): engine median %.0f ms, of which the "
      "program's own CPU time %.1f ms (the rest git); whole command %.0f ms\n",
      median(engine), median(own), median(whole));
  std::filesystem::remove_all(root);
  return 0;
}
