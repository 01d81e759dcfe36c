// In-process timings of the terminal board: drawing a 1,000-task board at
// 200x60, applying a 1,000-task snapshot (and, off the update loop, decoding
// one), and rendering a 20 KB description the first time and from the cache.
//   build/bench/bench/bench_tui --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "net/wire_snapshot.h"
#include "tui/markdown.h"
#include "tui/model.h"

namespace {

using namespace orvane::tui;

// One painter for every model and render, so all timings use the same colour profile and
// background.
const Painter kPainter(ColorProfile::TrueColor, Background::Dark);

// 20 lists of 50 tasks with every status and priority, tags and branches.
Snapshot board1000() {
  // Both tables are indexed by n % 4. Task 5 is "doing" with "medium" priority and, since 5 % 4 ==
  // 1, has a branch. Every fourth task has no priority.
  static const char* kStatus[] = {"todo", "doing", "review", "done"};
  static const char* kPriority[] = {"low", "medium", "high", ""};
  Snapshot s;
  for (int l = 0; l < 20; ++l) {
    // List ids are hex: list 19 is "l00013".
    List list{.id = fmt::format("l{:05x}", l), .name = fmt::format("List number {}", l)};
    for (int t = 0; t < 50; ++t) {
      int n = l * 50 + t;
      // Task ids are six hex digits of 0xa00000 + n, so task 999 is "a003e7".
      list.tasks.push_back(Task{
          .id = fmt::format("{:06x}", 0xa00000 + n),
          .title = fmt::format("Task {} of the generated board with a fairly long title", n),
          .description = fmt::format("Do **thing {}** carefully.\n\n- step one\n- step two", n),
          .status = kStatus[n % 4],
          .list = list.name,
          .priority = kPriority[n % 4],
          .branch = n % 4 == 1 ? fmt::format("task/{:06x}-task", 0xa00000 + n) : "",
          .tags = {"backend", "api"},
          .rawLine = fmt::format("- [ ] Task {}", n),
          .lineNumber = 10 + n});
    }
    s.lists.push_back(std::move(list));
  }
  s.agents = {{"claude", "Claude", "claude"}, {"codex", "Codex", "codex"}};
  // These fixed counts match the board: there are 1,000 tasks, and n % 4 == 3 makes one in four,
  // 250, "done".
  s.totalCount = 1000;
  s.completedCount = 250;
  s.runner = "tmux";
  s.filename = "TODO.md";
  s.branch = "main";
  s.canDispatch = true;
  return s;
}

// The JSON is written by hand without escaping. This holds only because the generated ids, names
// and titles contain no quotes or backslashes. Every task gets the same description and no branch,
// and agents is empty.
std::string snapshotJSON(const Snapshot& s) {
  std::string out = R"({"lists":[)";
  for (size_t l = 0; l < s.lists.size(); ++l) {
    if (l > 0) out += ',';
    // Doubled braces are fmt's literal braces.
    out += fmt::format(R"({{"id":"{}","name":"{}","tasks":[)", s.lists[l].id, s.lists[l].name);
    for (size_t t = 0; t < s.lists[l].tasks.size(); ++t) {
      const Task& k = s.lists[l].tasks[t];
      if (t > 0) out += ',';
      out += fmt::format(
          R"({{"id":"{}","title":"{}","description":"{}","status":"{}","list":"{}",)"
          R"("priority":"{}","tags":["backend","api"],"rawLine":"{}","lineNumber":{}}})",
          k.id, k.title, "Do **thing** carefully.\\n\\n- step one\\n- step two", k.status, k.list,
          k.priority, k.rawLine, k.lineNumber);
    }
    out += "]}";
  }
  out += R"(],"agents":[],"completedCount":250,"totalCount":1000,"filename":"TODO.md",)"
         R"("canDispatch":true})";
  return out;
}

// About 20 KB of the Markdown task descriptions are made of.
std::string description20k() {
  std::string md;
  // Whole parts are added until the text reaches 20 KiB, so it ends up over the mark by less than
  // one part.
  for (int i = 0; md.size() < 20 * 1024; ++i) {
    md += fmt::format(
        "## Part {0}\n\nThe **service** must handle request {0} with *care*, calling "
        "`handler_{0}()` and logging to [the log](https://example.com/log/{0}). Keep the text "
        "long enough that it wraps over several lines of the detail view.\n\n"
        "- first step of part {0}\n- second step\n  - a nested detail\n\n"
        "> A quoted remark about part {0}.\n\n"
        "```\nfn part{0}() {{\n    return {0};\n}}\n```\n\n"
        "| key | value |\n|-----|------:|\n| part | {0} |\n\n",
        i);
  }
  return md;
}

// A model whose connection function only returns an error, sized by a window message before
// anything is drawn.
Model boardModel(int width, int height) {
  Model m(std::make_shared<const Client>("http://127.0.0.1:1/api/b"),
          std::make_shared<Connection>(
              [](std::stop_token, FrameChannel&) { return orvane::Error("x"); }),
          kPainter);
  m.update(WindowSizeMsg{width, height});
  return m;
}

void BM_ViewBoard1000At200x60(benchmark::State& state) {
  Model m = boardModel(200, 60);
  m.applySnapshot(std::make_shared<const Snapshot>(board1000()));
  m.cursor = 500;  // mid-board: rows above and below
  // Steps forward from index 500 so that the cursor sits on a task entry of the flattened board.
  m.cursor = nextTask(m.flat, m.cursor, 1);
  for (auto _ : state) benchmark::DoNotOptimize(m.view());
}
BENCHMARK(BM_ViewBoard1000At200x60)->Unit(benchmark::kMicrosecond);

void BM_ApplySnapshot1000(benchmark::State& state) {
  Model m = boardModel(200, 60);
  auto snapshot = std::make_shared<const Snapshot>(board1000());
  // The same snapshot is applied every time, so the loop times applying it, not building it.
  for (auto _ : state) m.applySnapshot(snapshot);
}
BENCHMARK(BM_ApplySnapshot1000)->Unit(benchmark::kMicrosecond);

// Decoding runs on the stream's thread, not in the update loop.
void BM_DecodeSnapshot1000(benchmark::State& state) {
  const std::string json = snapshotJSON(board1000());
  for (auto _ : state) {
    auto s = orvane::net::decodeSnapshot(json);
    // A failed decode marks the run as errored instead of being timed.
    if (!s) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s);
  }
  // Counting the bytes of each iteration lets the report give a throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_DecodeSnapshot1000)->Unit(benchmark::kMicrosecond);

void BM_Markdown20KBFirstRender(benchmark::State& state) {
  const std::string md = description20k();
  for (auto _ : state) {
    auto out = renderMarkdown(md, 120, kPainter);
    if (!out) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
}
BENCHMARK(BM_Markdown20KBFirstRender)->Unit(benchmark::kMicrosecond);

void BM_Markdown20KBCached(benchmark::State& state) {
  Model m = boardModel(120, 60);
  const std::string md = description20k();
  // The first call fills the cache outside the timed loop, with the same text and the same width
  // of 120 that the loop asks for.
  m.renderMarkdownCached(md, 120);
  for (auto _ : state) benchmark::DoNotOptimize(m.renderMarkdownCached(md, 120));
}
BENCHMARK(BM_Markdown20KBCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
