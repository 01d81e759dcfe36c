// Whole-process figures of the daemon, against a release build:
//   start to listening (median of runs) and idle memory with one project;
//   GET /api/<slug>/tasks throughput under wrk (100 and 1,000 tasks);
//   with 3 projects and 200 open event streams: memory, the snapshot's
//   latency for a plain client, edit-to-screen latency (backlog file
//   replaced -> new snapshot on every stream: median and 95th percentile of
//   every stream's arrival over the edits), and how many snapshots a burst
//   of 20 writes within 200 ms makes.
// Usage: bench_daemon path/to/orvane [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "backlog_fixture.h"
#include "base/process.h"
#include "bench_util.h"
#include "net/http_client.h"
#include "support/test_loopback.h"

namespace orvane::bench {
namespace {

using namespace std::chrono_literals;

// Both are set by main before any Setup is made; Setup builds all its paths under root.
std::string orvaneBin;
std::string root;

// Resident memory of a process in kB from the VmRSS line of /proc; stol skips the padding and
// stops at the unit. -1 when no such line is read.
long rssKB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A home, a salt and a project directory of its own for one daemon.
struct Setup {
  std::string home, salt, project;
  int port = 0;
  Setup(const std::string& name, int lists, int tasksPerList) {
    home = root + "/" + name + "-home";
    project = root + "/" + name;
    salt = fmt::format("bench-{}-{}", name, ::getpid());
    sh(
        fmt::format("mkdir -p {} {} && cd {} && git init -q -b main . && git -c user.email=b@b -c "
                    "user.name=b commit -q --allow-empty -m start",
                    home, project, project));
    std::ofstream(project + "/TODO.md") << generateBacklog(true, lists, tasksPerList);
    auto out = proc::run({orvaneBin, "path", "port"}, {.cwd = project, .env = env()});
    port = std::atoi(out->out.c_str());
  }
  // Removes the four variables from the inherited environment and sets three to this Setup's
  // values, so every command and daemon it starts sees only its own home and salt.
  std::vector<std::string> env() const {
    auto e = proc::environWithout({"HOME", "ORVANE_HOME", "ORVANE_STAMP_SALT", "TMUX"});
    e.push_back("HOME=" + home);
    e.push_back("ORVANE_HOME=" + home);
    e.push_back("ORVANE_STAMP_SALT=" + salt);
    return e;
  }
  // Starts the daemon in the foreground with its output on /dev/null; the parent's copy of that
  // descriptor is closed once spawned.
  pid_t start() const {
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto pid =
        proc::spawn({orvaneBin, "start", "--foreground"},
                    {.cwd = project, .env = env(), .stdoutFd = devnull, .stderrFd = devnull});
    ::close(devnull);
    return *pid;
  }
  // Waits for the exit so the next start does not race the old daemon for the same port.
  void stop(pid_t pid) const {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  bool registered() const {
    auto r = net::httpRequest(
        "GET", fmt::format("http://127.0.0.1:{}/api/{}/orchestrator", port, files(project)), "", "",
        1s);
    return r && r->status == 200;
  }
  // Last path component, e.g. "/tmp/x/startup" gives "startup"; used as the project's slug in
  // URLs.
  static std::string files(const std::string& dir) { return dir.substr(dir.rfind('/') + 1); }
};

void startToListening(int runs) {
  Setup s("startup", 1, 10);
  std::vector<double> times;
  double idleRss = 0;
  // Each run times the spawn until a loopback connect succeeds, retrying every 200 µs; only the
  // first run also waits for registration and one more second before reading the idle memory.
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    pid_t pid = s.start();
    int fd = -1;
    while ((fd = testing::connectLoopback(s.port)) < 0) std::this_thread::sleep_for(200us);
    times.push_back(ms(Clock::now() - t0));
    ::close(fd);
    if (i == 0) {
      while (!s.registered()) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(1s);
      idleRss = rssKB(pid) / 1024.0;
    }
    s.stop(pid);
  }
  std::printf("daemon start to listening: median %.1f ms over %d runs\n", median(times), runs);
  std::printf("daemon idle resident memory, one registered project: %.1f MB\n", idleRss);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void throughput(int tasks) {
  // At most 100 tasks per list and at least one list: 100 tasks gives 1 list of 100, 1,000 gives
  // 10 lists of 100.
  Setup s(fmt::format("wrk{}", tasks), tasks / 100 == 0 ? 1 : tasks / 100,
          tasks < 100 ? tasks : 100);
  pid_t pid = s.start();
  while (!s.registered()) std::this_thread::sleep_for(10ms);
  std::string url =
      fmt::format("http://127.0.0.1:{}/api/{}/tasks", s.port, Setup::files(s.project));
  // wrk with 2 threads and 8 connections for 10 s; stderr is merged so the whole output is read
  // here.
  FILE* p = ::popen(("wrk -t2 -c8 -d10s " + url + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto at = out.find("Requests/sec:");
  // 13 is the length of "Requests/sec:"; the rest of that line is the rate, or "?" when wrk
  // printed none.
  std::string rate =
      at == std::string::npos ? "?" : out.substr(at + 13, out.find('\n', at) - at - 13);
  std::printf("GET tasks, %d-task backlog, wrk 10 s, 8 connections: %s requests/s\n", tasks,
              std::string(trimmed(rate)).c_str());
  s.stop(pid);
}

void streams() {
  Setup s("streams", 10, 10);
  pid_t pid = s.start();
  while (!s.registered()) std::this_thread::sleep_for(10ms);
  // Two more projects.
  for (const char* name : {"second", "third"}) {
    // Registered through the API with the directory as both cwd and mainRepo and its name as the
    // slug.
    std::string dir = root + "/" + name;
    sh(fmt::format("mkdir -p {0} && cd {0} && git init -q -b main .", dir));
    std::ofstream(dir + "/TODO.md") << generateBacklog(true, 10, 10);
    auto r =
        net::httpRequest("POST", fmt::format("http://127.0.0.1:{}/api/register", s.port),
                         fmt::format(R"({{"cwd":"{0}","mainRepo":"{0}","slug":"{1}"}})", dir, name),
                         "application/json", 5s);
    if (!r || r->status != 200) std::printf("register %s failed\n", name);
  }
  const std::string slug = Setup::files(s.project);
  // 200 raw event-stream connections to the first project; got[i] collects everything read from
  // stream i.
  std::vector<int> fds;
  std::vector<std::string> got(200);
  for (int i = 0; i < 200; ++i) {
    int fd = testing::connectLoopback(s.port);
    std::string req = fmt::format("GET /api/{}/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", slug);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // Polls all streams for up to 10 s and marks a stream done the first time its buffer holds
  // needle, recording ms since t0 when arrivals is given. True only if every stream saw it;
  // buffers are not cleared here.
  auto readUntil = [&](const std::string& needle, std::vector<double>* arrivals,
                       Clock::time_point t0) {
    std::vector<bool> done(fds.size(), false);
    size_t remaining = fds.size();
    auto deadline = Clock::now() + 10s;
    while (remaining > 0 && Clock::now() < deadline) {
      std::vector<pollfd> pfds;
      for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
      ::poll(pfds.data(), pfds.size(), 100);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        char buf[65536];
        ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got[i].append(buf, static_cast<size_t>(n));
        if (!done[i] && got[i].find(needle) != std::string::npos) {
          done[i] = true;
          --remaining;
          if (arrivals) arrivals->push_back(ms(Clock::now() - t0));
        }
      }
    }
    return remaining == 0;
  };
  if (!readUntil("{\"lists\"", nullptr, Clock::now())) std::printf("streams did not start\n");
  std::this_thread::sleep_for(500ms);
  std::printf("resident memory, 3 projects and 200 open streams: %.1f MB\n", rssKB(pid) / 1024.0);

  std::vector<double> plain;
  // 50 plain requests while the streams stay open; only 200 responses are timed.
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    auto r = net::httpRequest("GET", fmt::format("http://127.0.0.1:{}/api/{}/tasks", s.port, slug),
                              "", "", 5s);
    if (r && r->status == 200) plain.push_back(ms(Clock::now() - t0));
  }
  std::printf("GET tasks with 200 open streams: median %.2f ms\n", median(plain));

  // An edit is the rename of a file written beforehand, so the figures time
  // the daemon, not the writing.
  const std::string base = generateBacklog(true, 10, 10);
  auto writeNext = [&](const std::string& marker, int n) {
    std::ofstream(s.project + "/TODO.md.new")
        << base << "- [ ] " << marker << fmt::format(" <!-- id:e{:05d} -->\n", n);
  };
  auto putInPlace = [&] {
    ::rename((s.project + "/TODO.md.new").c_str(), (s.project + "/TODO.md").c_str());
  };
  constexpr int kEdits = 20;
  std::vector<double> worst, all;
  for (int round = 0; round < kEdits; ++round) {
    // Cleared so this round's marker is found only in data that arrives after the rename.
    for (auto& g : got) g.clear();
    std::string marker = fmt::format("Edited task number {}", round);
    std::vector<double> arrivals;
    writeNext(marker, round);
    auto t0 = Clock::now();
    putInPlace();
    if (!readUntil(marker, &arrivals, t0))
      std::printf("round %d: not every stream got it\n", round);
    std::sort(arrivals.begin(), arrivals.end());
    // The latest arrival of the round, or -1 when no stream got the edit.
    worst.push_back(arrivals.empty() ? -1 : arrivals.back());
    all.insert(all.end(), arrivals.begin(), arrivals.end());
    // Varied pauses: edits land at every phase of the watcher's timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + (round * 37) % 200));
  }
  // Percentiles by index into the pooled arrivals: 20 edits of 200 streams give 4,000 values, so
  // the median is element 2,000 and p95 element 3,800.
  std::sort(all.begin(), all.end());
  std::printf(
      "edit to screen, 200 streams, %d edits: every stream served after median %.0f ms, p95 "
      "%.0f ms; last stream of an edit: median %.0f ms\n",
      kEdits, all[all.size() / 2], all[all.size() * 95 / 100], median(worst));

  // A burst: 20 replacements 10 ms apart; how many snapshots reach a stream.
  std::vector<int> snapshots;
  // Five bursts; each waits for its last write on every stream, then 600 ms more, and drains
  // whatever else arrived without blocking.
  for (int round = 0; round < 5; ++round) {
    for (auto& g : got) g.clear();
    std::string last;
    for (int i = 0; i < 20; ++i) {
      last = fmt::format("Burst {} write {}", round, i);
      // Ids stay unique across bursts: burst 2, write 5 gets 1205.
      writeNext(last, 1000 + round * 100 + i);
      putInPlace();
      std::this_thread::sleep_for(10ms);
    }
    if (!readUntil(last, nullptr, Clock::now())) std::printf("burst %d: not delivered\n", round);
    std::this_thread::sleep_for(600ms);
    for (size_t i = 0; i < fds.size(); ++i) {  // take what else arrived
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got[i].append(buf, static_cast<size_t>(n));
    }
    int frames = 0;
    // Large frames arrive in chunks: count the snapshots by their start.
    for (size_t at = 0; (at = got[0].find("{\"lists\":", at)) != std::string::npos; ++at) ++frames;
    snapshots.push_back(frames);
  }
  std::printf(
      "burst of 20 writes in 200 ms: %d snapshots per stream (median of 5 bursts; max %d)\n",
      static_cast<int>(median(std::vector<double>(snapshots.begin(), snapshots.end()))),
      *std::max_element(snapshots.begin(), snapshots.end()));
  for (int fd : fds) ::close(fd);
  s.stop(pid);
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  using namespace orvane::bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_daemon path/to/orvane [runs]\n");
    return 2;
  }
  orvaneBin = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  char tmpl[] = "/tmp/orvane-bench-daemon-XXXXXX";
  root = ::mkdtemp(tmpl);
  // Stages run in this order, each with its own daemon, and the whole temporary tree is removed at
  // the end.
  startToListening(runs);
  throughput(100);
  throughput(1000);
  streams();
  sh("rm -rf " + root);
}
