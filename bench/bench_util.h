// Small helpers shared by the whole-run benchmarks: timing, the program's own
// CPU time (children excluded), medians, and shell set-up steps.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::bench {

using Clock = std::chrono::steady_clock;

// CPU time of this process alone, in ms: the git and tmux children it runs
// are not counted.
inline double selfCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a set-up command; the benchmark cannot go on without it.
inline void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// A git repository of 2,000 small files (40 directories of 50) at `repo`.
inline std::string makeRepoOf2000Files(const std::string& repo) {
  return "mkdir -p " + repo + " && cd " + repo +
         " && git init -q -b main . && git config user.email b@example.com && git config "
         "user.name B && for d in $(seq 1 40); do mkdir -p src/d$d; for f in $(seq 1 50); do "
         "echo \"file $d $f\" > src/d$d/f$f.txt; done; done";
}

}  // namespace orvane::bench
