// orvane dispatch on a repository of 2,000 files: the whole command's median
// wall time (the built binary, no daemon running), and the program's own CPU
// time for the same dispatch run in-process, which leaves out the git and
// tmux children. Then what watching the agent start costs: the same dispatch
// with an agent whose first screen comes at once, after 1 s, never (silent),
// and one that quits at once. Also the verified send to an idle pane.
//   build/bench/bench/bench_dispatch path/to/orvane [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "bench_util.h"
#include "core/assembly.h"
#include "core/dispatch.h"
#include "core/pane_messages.h"
#include "runners/tmux.h"

using namespace orvane::bench;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string orvane = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  char tmpl[] = "/tmp/orvane-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string repo = root + "/shop";
  setenv("ORVANE_HOME", (root + "/home").c_str(), 1);
  setenv("TMUX_TMPDIR", root.c_str(), 1);
  unsetenv("TMUX");
  sh(makeRepoOf2000Files(repo) +
     " && printf -- '---\\nrunner: tmux\\n"
     "agents:\\n  - id: fake\\n    label: Fake\\n    command: " +
     root +
     "/agent {promptFile}\\n---\\n"
     "### Backend <!-- id:l1st01 -->\\n- [ ] Add greeting file <!-- id:a1b2c3 -->\\n' > TODO.md"
     " && git add -A && git commit -qm seed");
  const std::string reset =
      "tmux kill-server 2>/dev/null; cd " + repo +
      " && git worktree remove --force ../worktree-shop/a1b2c3-add-greeting-file 2>/dev/null;"
      " git branch -qD task/a1b2c3-add-greeting-file 2>/dev/null;"
      " sed -i 's/^- \\[~\\]/- [ ]/' TODO.md; rm -rf " +
      root + "/home/.orvane/tasks";

  auto agentDoes = [&](const std::string& body) {
    sh("printf '#!/bin/sh\\n%s\\n' '" + body + "' > " + root + "/agent && chmod +x " + root +
       "/agent");
  };
  agentDoes("echo agent: ready; exec cat");

  std::vector<double> whole, own, inProcess;
  for (int i = 0; i < rounds; ++i) {
    sh(reset);
    auto t0 = Clock::now();
    auto r = orvane::proc::run({orvane, "dispatch", "a1b2c3", "fake"}, {.cwd = repo});
    whole.push_back(ms(Clock::now() - t0));
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "dispatch failed: %s\n",
                   r ? r->err.c_str() : r.error().message().c_str());
      return 1;
    }

    sh(reset);
    double c0 = selfCpuMs();
    t0 = Clock::now();
    auto project = orvane::core::buildProjectFor(repo, repo, repo, "shop");
    if (!project || !orvane::core::Dispatch(**project).run({.taskID = "a1b2c3", .agentID = "fake"}))
      return 1;
    inProcess.push_back(ms(Clock::now() - t0));
    own.push_back(selfCpuMs() - c0);
  }
  sh(reset);
  std::printf(
      "orvane dispatch (2,000 files): median %.0f ms whole process (engine alone %.0f "
      "ms); the program's own CPU time %.1f ms, the rest in git and tmux children and "
      "waiting on them\n",
      median(whole), median(inProcess), median(own));

  // The watch of the agent's start, by what the agent does.
  struct Agent {
    const char* what;
    const char* body;
    int status;
  };
  for (const Agent& a : {Agent{"first screen at once", "echo agent: ready; exec cat", 0},
                         Agent{"first screen after 1 s", "sleep 1; echo agent: ready; exec cat", 0},
                         Agent{"silent", "exec cat", 0},
                         Agent{"quits at once (rolled back)", "echo no; exit 1", 1}}) {
    agentDoes(a.body);
    std::vector<double> times;
    for (int i = 0; i < std::max(3, rounds / 2); ++i) {
      sh(reset);
      auto t0 = Clock::now();
      auto r = orvane::proc::run({orvane, "dispatch", "a1b2c3", "fake"}, {.cwd = repo});
      times.push_back(ms(Clock::now() - t0));
      if (!r || r->exitCode != a.status) {
        std::fprintf(stderr, "dispatch with an agent that %s: unexpected outcome\n", a.what);
        return 1;
      }
    }
    std::printf("orvane dispatch, agent %s: median %.0f ms\n", a.what, median(times));
  }
  sh(reset);

  // A verified send into an idle shell pane.
  orvane::runners::Tmux tmux({});
  auto handle = tmux.newAgent({root, "idle"});
  if (!handle) return 1;
  orvane::core::VerifiedSender sender(tmux, nullptr);
  (void)tmux.sendCommand(*handle, "clear");
  std::vector<double> sends;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    if (!sender.send(*handle, "echo idle-" + std::to_string(i))) return 1;
    sends.push_back(ms(Clock::now() - t0));
  }
  sh("tmux kill-server 2>/dev/null || true");
  std::printf("verified send to an idle pane: median %.0f ms\n", median(sends));
  std::filesystem::remove_all(root);
  return 0;
}
