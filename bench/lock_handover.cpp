// How fast a waiting process takes over a released backlog-style lock.
// Two processes, N rounds: the holder releases at a random moment while the
// waiter polls in withFileLock; the waiter measures release-to-acquire with
// the system-wide monotonic clock. Prints the distribution in milliseconds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/filelock.h"
#include "base/random.h"

using namespace std::chrono_literals;
using orvane::Result;

namespace {

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void writeAll(int fd, const void* p, size_t n) {
  if (write(fd, p, n) != static_cast<ssize_t>(n)) std::abort();
}
void readAll(int fd, void* p, size_t n) {
  if (read(fd, p, n) != static_cast<ssize_t>(n)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  char dir[] = "/tmp/orvane-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string lock = std::string(dir) + "/handover.lock";

  int toWaiter[2], toHolder[2];
  if (pipe(toWaiter) != 0 || pipe(toHolder) != 0) return 1;

  pid_t waiter = fork();
  if (waiter == 0) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      char go;
      readAll(toWaiter[0], &go, 1);  // the holder has the lock now
      int64_t released = 0;
      auto r = orvane::withFileLock(lock, 10s, [&]() -> Result<> {
        int64_t acquired = nowNs();
        readAll(toWaiter[0], &released, sizeof released);
        ms.push_back(static_cast<double>(acquired - released) / 1e6);
        return {};
      });
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        _exit(1);
      }
      writeAll(toHolder[1], "d", 1);
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[static_cast<size_t>(p * (ms.size() - 1))]; };
    std::printf(
        "lock hand-over over %d rounds (ms): min %.2f  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n",
        rounds, ms.front(), pct(0.5), pct(0.9), pct(0.99), ms.back());
    std::fflush(stdout);
    _exit(ms.back() <= 30.0 ? 0 : 2);
  }

  for (int i = 0; i < rounds; ++i) {
    int64_t released = 0;
    auto r = orvane::withFileLock(lock, 10s, [&]() -> Result<> {
      writeAll(toWaiter[1], "g", 1);
      // Let the waiter settle into its polling at a random phase.
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + orvane::jitter(0, 30)));
      released = nowNs();
      return {};
    });
    if (!r) return 1;
    // The lock is released now; the timestamp was taken just before.
    writeAll(toWaiter[1], &released, sizeof released);
    char done;
    readAll(toHolder[0], &done, 1);
  }
  int status = 0;
  waitpid(waiter, &status, 0);
  unlink(lock.c_str());
  rmdir(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
