// The tmux runner: one detached session per agent, named orvane-<name>,
// driven through the tmux client. Handles are "<session>:<window>.<pane>"
// or a bare session name.
#pragma once

#include <string>
#include <string_view>

#include "runners/runner.h"

namespace orvane::runners {

// "orvane-" + the name with runs of [.:\s] and of '-' made one '-', trimmed.
std::string sanitizeSessionName(std::string_view name);

struct TmuxPaneRef {
  std::string session;
  std::string window;
  std::string pane;
  // The session alone, <session>:<window>, or <session>:<window>.<pane>.
  [[nodiscard]] std::string target() const;
};
TmuxPaneRef parseTmuxPaneRef(std::string_view handle);

class Tmux final : public Runner {
 public:
  explicit Tmux(Deps deps);
  Result<std::string> capturePane(const std::string& handle) override;
  Result<> closeAgent(const std::string& handle) override;
  Result<std::string> currentAgent() override;
  Result<std::vector<std::string>> listAgents() override;
  Result<std::string> newAgent(const AgentSpec& spec) override;
  Result<> openBoard(const std::string& url) override;
  Result<> ping() override;
  Result<> sendCommand(const std::string& handle, const std::string& text) override;
  Result<> typeText(const std::string& handle, const std::string& text) override;
  Result<> pressEnter(const std::string& handle) override;

 private:
  Result<std::string> tmux(const std::vector<std::string>& args) const;
  Deps deps_;
};

}  // namespace orvane::runners
