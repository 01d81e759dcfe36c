// The task lifecycle engine of one project. A command builds a fresh Core
// for the one operation it runs; the daemon keeps one per registered project.
// Thread-safety: the tracked table is guarded by an internal mutex, held for
// single map operations only, never across git or runner calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/debuglog.h"
#include "core/meta.h"
#include "core/ui.h"
#include "runners/runner.h"

namespace orvane::core {

using RunnerFactory =
    std::function<Result<std::unique_ptr<runners::Runner>>(const std::string& kind)>;

struct Deps {
  std::string cwd;          // where the command was started
  std::string mainRepo;     // the main checkout; the backlog lives here
  std::string workDir;      // the checkout the command runs in
  std::string projectName;  // as a rule the base name of mainRepo
  std::string home;         // parent of .orvane
  std::unique_ptr<runners::Runner> runner;
  std::unique_ptr<UI> ui;
  Logger logger;
  std::string sync;             // "rebase", "merge" or empty
  RunnerFactory runnerFactory;  // may be empty
};

// The narrow views the commands hold of the engine.
class LogsReader {
 public:
  virtual ~LogsReader() = default;
  virtual std::string readLogs(int lines) const = 0;
};

class Core final : public LogsReader {
 public:
  // An empty logger discards; an empty workDir becomes mainRepo.
  explicit Core(Deps deps);

  std::string readLogs(int lines) const override;
  // A copy of the tracked table, keyed by agent pane handle.
  std::map<std::string, TrackedTask> tracked() const;
  // TODO.local.md when it exists in the main repository, else TODO.md.
  std::string tasksPath() const;
  // Core starts no background work; nothing to release.
  void shutdown() {}

  const Deps& deps() const { return deps_; }

 private:
  Deps deps_;
  mutable std::mutex mu_;
  std::map<std::string, TrackedTask> tracked_;
};

}  // namespace orvane::core
