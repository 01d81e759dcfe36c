// The zellij runner: one background session per agent, named orvane-<task id>,
// driven through the zellij client. Handles are "<session>:<pane id>"; only
// sessions whose name begins with "orvane-" are the program's own, and only
// those are ever deleted.
#pragma once

#include <string>
#include <string_view>

#include "runners/runner.h"

namespace orvane::runners {

// Runs of . : / " ' ` white space and '-' made one '-', trimmed of '-';
// "orvane-agent" when nothing is left.
std::string sanitizeZellijName(std::string_view name);

// "orvane-" + the sanitised name, cut first at its first " - " (when that is
// not at the start), so a dispatch name "<id> - <project>: <title>" gives
// "orvane-<id>".
std::string zellijSessionName(std::string_view name);

struct ZellijPaneRef {
  std::string session;  // empty when the handle has no ':'
  std::string paneID;
};
// Split at the last ':'.
ZellijPaneRef parseZellijPaneRef(std::string_view handle);

// The id of the first terminal (non-plugin) pane in a `list-panes --json`
// reply; empty when there is none or the reply is not a JSON pane list.
std::string firstTerminalPaneID(std::string_view listPanesJSON);

class Zellij final : public Runner {
 public:
  explicit Zellij(Deps deps);
  Result<std::string> capturePane(const std::string& handle) override;
  Result<> closeAgent(const std::string& handle) override;
  Result<std::string> newAgent(const AgentSpec& spec) override;
  Result<> sendCommand(const std::string& handle, const std::string& text) override;

  // The first terminal pane of `session`. A session started in the background
  // takes a moment to lay out its panes, so this asks up to 10 times, 200 ms
  // apart; empty when none showed up.
  [[nodiscard]] std::string paneIDForSession(const std::string& session) const;

 private:
  Result<std::string> zellij(const std::vector<std::string>& args) const;
  Deps deps_;
};

}  // namespace orvane::runners
