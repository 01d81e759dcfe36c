// The chat relay: board clicks and notices typed into the orchestrator's pane
// (the developer's chat) as slash commands, through verified sends. The
// router loop holds it as a WatchExecutor, so its tests can put a fake in
// its place. Borrows the Project.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/orchestrator.h"
#include "core/project.h"

namespace orvane::core {

class WatchExecutor {
 public:
  virtual ~WatchExecutor() = default;
  // Types `command` for task `taskID` into the chat's pane, as it is: the
  // caller builds it once (slashCommand, or reviewCommand through forChat)
  // from checked ids, for the pane and for its log alike.
  virtual Result<> routeBoardAction(const OrchestratorHost& host, const std::string& taskID,
                                    const std::string& command) = 0;
  virtual Result<> routeNotify(const OrchestratorHost& host, const std::string& taskID,
                               const std::string& command) = 0;
  // Whether the pane `host` still exists: none when the runner cannot tell.
  virtual std::optional<bool> paneExists(const OrchestratorHost& /*host*/) { return std::nullopt; }
  // Once `stop` answers true, no further text is typed (a waiting send gives
  // up with ErrTypingStopped): the router uses it for its stop signal.
  virtual void setTypingStop(std::function<bool()> /*stop*/) {}
};

class ChatRelay final : public WatchExecutor {
 public:
  explicit ChatRelay(Project& project) : project_(project) {}
  // Errors: ErrNoOrchestrator for an empty host, the send's.
  Result<> routeBoardAction(const OrchestratorHost& host, const std::string& taskID,
                            const std::string& command) override;
  Result<> routeNotify(const OrchestratorHost& host, const std::string& taskID,
                       const std::string& command) override;
  std::optional<bool> paneExists(const OrchestratorHost& host) override;
  void setTypingStop(std::function<bool()> stop) override { typingStop_ = std::move(stop); }

 private:
  // The runner for the orchestrator's multiplexer (the factory's, else the
  // project's).
  Result<runners::Runner*> orchestratorRunner(const std::string& kind,
                                              std::unique_ptr<runners::Runner>& holder);
  Result<> sendToOrchestrator(const OrchestratorHost& host, const std::string& taskID,
                              const std::string& direction, const std::string& body);

  Project& project_;
  std::function<bool()> typingStop_;  // empty: never
};

}  // namespace orvane::core
