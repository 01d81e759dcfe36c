// In-process figures of the board server: the snapshot of a 1,000-task
// backlog as GET /api/<slug>/tasks answers it (first parse, and reused
// while the file is unchanged), and action-queue cycles.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "backlog_fixture.h"
#include "bench_util.h"
#include "core/project.h"
#include "server/queue.h"
#include "server/server.h"

namespace orvane::bench {
namespace {

// The snapshot route, as a handler call without a socket.
class Recorder final : public server::ResponseWriter {
 public:
  // The handler's output lands here: the status it set and a count of body bytes rather than the
  // bytes themselves.
  server::Headers headers;
  int status = 0;
  size_t bytes = 0;
  server::Headers& header() override { return headers; }
  void writeHeader(int s) override { status = s; }
  bool write(std::string_view d) override {
    bytes += d.size();
    return true;
  }
  bool flush() override { return true; }
  // With no flushing, and every stream wait reporting the client gone, a route that would stream
  // ends at once instead of waiting.
  [[nodiscard]] bool canFlush() const override { return false; }
  server::StreamWait waitStream(int, std::chrono::milliseconds) override {
    return server::StreamWait::ClientGone;
  }
};

struct Project {
  std::string root;
  std::unique_ptr<server::Server> srv;
  server::Handler handler;
  explicit Project(int lists, int tasksPerList) {
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    // setenv changes the whole process's environment, and it runs before the server is created.
    setenv("ORVANE_HOME", root.c_str(), 1);
    sh("mkdir -p " + root + "/p && cd " + root + "/p && git init -q -b main .");
    // With 10 lists of 100 tasks, as the benchmarks pass, this is the 1,000-task backlog.
    std::ofstream(root + "/p/TODO.md") << generateBacklog(true, lists, tasksPerList);
    core::Deps deps{.cwd = root + "/p", .mainRepo = root + "/p", .workDir = root + "/p"};
    deps.home = root;
    srv = std::move(*server::Server::create());
    (void)srv->registerProject({.slug = "p",
                                .cwd = root + "/p",
                                .mainRepo = root + "/p",
                                .core = std::make_shared<core::Project>(std::move(deps))});
    handler = srv->handler();
    // Old enough that the parse may be reused.
    sh("touch -d '1 minute ago' " + root + "/p/TODO.md");
  }
  ~Project() {
    // The server goes before its files are removed.
    srv.reset();
    sh("rm -rf " + root);
  }
  // Sends one snapshot request. A status other than 200 aborts, so a failing route is never timed
  // as a fast one. The body size is returned for DoNotOptimize.
  size_t get() {
    Recorder w;
    server::Request r;
    r.method = "GET";
    r.path = r.rawPath = r.target = "/api/p/tasks";
    r.headers.set("Host", "127.0.0.1");
    handler(w, r);
    if (w.status != 200) std::abort();
    return w.bytes;
  }
};

void BM_TasksSnapshotReused(benchmark::State& state) {
  Project p(10, 100);
  for (auto _ : state) benchmark::DoNotOptimize(p.get());
  state.SetLabel("1,000 tasks, unchanged file");
}
BENCHMARK(BM_TasksSnapshotReused)->Unit(benchmark::kMillisecond);

void BM_TasksSnapshotFreshParse(benchmark::State& state) {
  Project p(10, 100);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new modification time a minute back: a changed file, parsed again.
    sh("touch -d '" + std::to_string(60 + (n++ % 30)) + " seconds ago' " + p.root + "/p/TODO.md");
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.get());
  }
  state.SetLabel("1,000 tasks, parsed every time");
}
BENCHMARK(BM_TasksSnapshotFreshParse)->Unit(benchmark::kMillisecond);

void BM_QueueCycles(benchmark::State& state) {
  for (auto _ : state) {
    server::ActionQueue q;
    // One timestamp serves all 10,000 cycles, so no lease or review deadline can pass during the
    // loop.
    auto now = server::Clock::now();
    for (int i = 0; i < 10'000; ++i) {
      q.enqueue({.kind = net::ActionKind::Dispatch, .taskID = "t", .agentID = "a"});
      auto lease = q.lease(now, std::chrono::seconds(30));
      // Takes the first delivered action to be the one just enqueued; its id moves it to awaiting
      // a review ack, which the next call gives by task id and kind.
      q.awaitReviewAck(lease.deliver.front().id, now + std::chrono::seconds(120));
      q.reviewAck("t", net::ActionKind::Dispatch);
    }
  }
  state.SetLabel("10,000 enqueue/lease/ack/review-ack cycles");
}
BENCHMARK(BM_QueueCycles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
