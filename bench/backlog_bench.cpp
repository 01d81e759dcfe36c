// In-process timings of the backlog on the generated 1.5 MB backlog:
// parsing with all ids present, the first parse that assigns every id and
// writes the file back, and one status change.
//   build/bench/bench/bench_backlog
//   build/bench/bench/bench_backlog --write-fixture=/tmp/big.md   (for lint)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "backlog/parser.h"
#include "backlog/writer.h"
#include "backlog_fixture.h"
#include "base/files.h"

namespace {

// The bench's own scratch files, written whole.
bool writeWhole(const std::string& path, const std::string& content) {
  // Truncates any earlier content; false when writing or flushing fails.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(out << content) && static_cast<bool>(out.flush());
}

using orvane::backlog::markTaskDoing;
using orvane::backlog::parseTasks;

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("ORVANE_HOME", dir.c_str(), 1);
    path = dir + "/TODO.md";
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  void write(const std::string& content) const {
    if (!writeWhole(path, content)) std::abort();
  }
  std::string dir, path;
};

void BM_ParseTasksWithIds(benchmark::State& state) {
  Scratch s;
  s.write(orvane::bench::generateBacklog(true));
  for (auto _ : state) {
    auto r = parseTasks(s.path);
    // 10,000 is generateBacklog's default of 100 lists of 100 tasks.
    if (!r || r->totalCount != 10000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  // Bytes per second are reported from the fixture file's size times the iterations.
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(s.path));
}
BENCHMARK(BM_ParseTasksWithIds)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_FirstParseAssignsAllIds(benchmark::State& state) {
  Scratch s;
  const std::string bare = orvane::bench::generateBacklog(false);
  for (auto _ : state) {
    // Each parse of the bare file assigns ids and writes the file back, so the id-less text is
    // rewritten before every iteration, outside the timed part.
    state.PauseTiming();
    s.write(bare);
    state.ResumeTiming();
    auto r = parseTasks(s.path);
    if (!r) state.SkipWithError("parse failed");
  }
}
BENCHMARK(BM_FirstParseAssignsAllIds)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_MarkTaskDoing(benchmark::State& state) {
  Scratch s;
  const std::string content = orvane::bench::generateBacklog(true);
  s.write(content);
  auto parsed = parseTasks(s.path);
  std::vector<int> todo;
  for (const auto& l : parsed->lists) {
    for (const auto& t : l.tasks) {
      if (t.status == orvane::backlog::Status::Todo) todo.push_back(t.lineNumber);
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    if (next == todo.size()) {
      state.PauseTiming();
      s.write(content);
      next = 0;
      state.ResumeTiming();
    }
    auto r = markTaskDoing(s.path, todo[next++]);
    if (!r || !*r) state.SkipWithError("mark failed");
  }
}
BENCHMARK(BM_MarkTaskDoing)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 16 is the length of "--write-fixture=", so the path is what follows it; writing the fixture
    // exits before any benchmark runs.
    if (std::strncmp(argv[i], "--write-fixture=", 16) == 0) {
      return writeWhole(argv[i] + 16, orvane::bench::generateBacklog(true)) ? 0 : 1;
    }
  }
  // Initialize takes the flags the benchmark library recognizes out of argv before the benchmarks
  // run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
