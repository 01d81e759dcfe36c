// Test fixtures of the terminal board (tests only): a small snapshot and a
// model whose connection streams scripted frames instead of a daemon.
#pragma once

#include <memory>
#include <vector>

#include "tui/model.h"

namespace orvane::tui::testing {

inline Task task(std::string id, std::string title, std::string status, std::string priority,
                 std::string list) {
  return Task{.id = std::move(id),
              .title = std::move(title),
              .status = std::move(status),
              .list = std::move(list),
              .priority = std::move(priority)};
}

// Backend: a1 todo high, b2 doing medium, c3 review low; Frontend: d4 done
// high, e5 todo without priority; Empty: no tasks. Two agents; actions on.
inline Snapshot boardSnapshot() {
  Snapshot s;
  s.lists.push_back({.id = "l1",
                     .name = "Backend",
                     .tasks = {task("a1b2c3", "Add API", "todo", "high", "Backend"),
                               task("b2c3d4", "Fix login", "doing", "medium", "Backend"),
                               task("c3d4e5", "Write docs", "review", "low", "Backend")}});
  s.lists.push_back({.name = "Frontend",
                     .tasks = {task("d4e5f6", "Ship page", "done", "high", "Frontend"),
                               task("e5f6a7", "Polish", "todo", "", "Frontend")}});
  s.lists.push_back({.name = "Empty"});
  s.lists[0].tasks[0].description = "Build the **endpoint**.";
  s.lists[0].tasks[0].branch = "task/a1b2c3-add-api";
  s.lists[0].tasks[0].tags = {"api", "v2"};
  s.agents = {{.id = "claude", .label = "Claude", .command = "claude"},
              {.id = "codex", .label = "", .command = "codex"}};
  s.completedCount = 1;
  s.totalCount = 5;
  s.runner = "tmux";
  s.filename = "TODO.md";
  s.branch = "main";
  s.canDispatch = true;
  return s;
}

// A connection whose stream does nothing until stopped.
inline std::shared_ptr<Connection> idleConnection() {
  return std::make_shared<Connection>([](std::stop_token stop, FrameChannel&) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return Error("stopped");
  });
}

// A model of `snapshot` on a `width` x `height` terminal, connected.
inline Model boardModel(const Snapshot& snapshot, int width = 80, int height = 24,
                        std::string baseURL = "http://127.0.0.1:1/api/shop") {
  Model m(std::make_shared<const Client>(std::move(baseURL)), idleConnection(), Painter());
  m.update(WindowSizeMsg{width, height});
  m.update(SnapshotMsg{std::make_shared<const Snapshot>(snapshot)});
  return m;
}

}  // namespace orvane::tui::testing
