// Engine figures: createWorktree + removeWorktree on a repository of 2,000
// files beside the same git command vectors run bare (the difference is the
// program's own overhead), a tmux sendCommand + capturePane round trip on a
// private tmux server, and a verified send (the router's way of typing: wait
// for quiet, type, confirm on screen) into an idle pane. Prints medians in
// milliseconds.
//   build/bench/bench/bench_engine [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench_util.h"
#include "core/pane_messages.h"
#include "git/git.h"
#include "git/worktree.h"
#include "runners/tmux.h"

using namespace orvane::bench;

namespace {

void git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  (void)orvane::proc::run(
      argv, {.cwd = dir, .env = orvane::git::cleanGitEnv(), .timeout = std::chrono::seconds(120)});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  char tmpl[] = "/tmp/orvane-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string repo = root + "/shop";
  sh(makeRepoOf2000Files(repo) + " && git add -A && git commit -qm seed");
  const std::string base = orvane::git::worktreeBaseDir(repo, "shop");
  std::filesystem::create_directories(base);

  std::vector<double> ours, bare, ownCpu;
  auto runOurs = [&] {
    auto t0 = Clock::now();
    double c0 = selfCpuMs();
    auto wt = orvane::git::createWorktree(repo, base, "k3x9q2", "Fix login", "");
    if (!wt) std::exit(1);
    (void)orvane::git::removeWorktree(repo, wt->path, wt->branch);
    ownCpu.push_back(selfCpuMs() - c0);
    ours.push_back(ms(Clock::now() - t0));
  };
  // The same child processes, nothing else.
  auto runBare = [&] {
    const std::string path = base + "/k3x9q2-fix-login";
    const std::string branch = "task/k3x9q2-fix-login";
    auto t0 = Clock::now();
    git(repo, {"worktree", "remove", path, "--force"});
    git(repo, {"worktree", "prune"});
    git(repo, {"branch", "-D", branch});
    git(repo, {"worktree", "add", "-b", branch, path});
    git(repo, {"worktree", "remove", path, "--force"});
    git(repo, {"branch", "-D", branch});
    bare.push_back(ms(Clock::now() - t0));
  };
  for (int i = 0; i < rounds; ++i) {
    // Alternate the order so neither side always runs on warmer caches.
    if (i % 2 == 0) {
      runOurs();
      runBare();
    } else {
      runBare();
      runOurs();
    }
  }
  std::printf(
      "createWorktree+removeWorktree (2,000 files): median %.1f ms; the same git "
      "commands alone %.1f ms; the program's own CPU time %.2f ms per create+remove "
      "(%.2f ms per operation)\n",
      median(ours), median(bare), median(ownCpu), median(ownCpu) / 2);

  // tmux on a private server.
  setenv("TMUX_TMPDIR", root.c_str(), 1);
  unsetenv("TMUX");
  orvane::runners::Tmux tmux({});
  auto handle = tmux.newAgent({root, "bench"});
  if (!handle) return 1;
  std::vector<double> trips;
  for (int i = 0; i < 30; ++i) {
    auto t0 = Clock::now();
    (void)tmux.sendCommand(*handle, "echo round-" + std::to_string(i));
    (void)tmux.capturePane(*handle);
    trips.push_back(ms(Clock::now() - t0));
  }
  std::vector<double> sends;
  orvane::core::VerifiedSender sender(tmux, nullptr);
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    if (!sender.send(*handle, "echo typed-" + std::to_string(i)))
      std::printf("send %d unconfirmed\n", i);
    sends.push_back(ms(Clock::now() - t0));
  }
  (void)tmux.closeAgent(*handle);
  sh("tmux kill-server 2>/dev/null || true");
  std::printf("tmux sendCommand + capturePane round trip: median %.1f ms\n", median(trips));
  std::printf("verified send into an idle pane (quiet, type, confirm): median %.1f ms\n",
              median(sends));
  std::filesystem::remove_all(root);
  return 0;
}
