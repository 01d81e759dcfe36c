// The cmux runner: one workspace per agent, typed into through its terminal
// surface. Handles are "<surface>@<workspace>" (surface:12@workspace:7), or
// the bare workspace when its terminal surface could not be found. The cmux
// client talks to the app over a socket, so typing and closing are retried on
// transport errors; panes cannot be read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runners/runner.h"

namespace orvane::runners {

// The first "workspace:N" in `text`, else its first UUID, else empty.
std::string parseWorkspaceID(std::string_view text);

struct CmuxPaneRef {
  std::string surface;  // empty when only the workspace is known
  std::string workspace;
  // --workspace <workspace> [--surface <surface>]
  [[nodiscard]] std::vector<std::string> sendArgs() const;
};
// Split at the first '@'; without one the whole handle is the workspace.
CmuxPaneRef parseCmuxPaneRef(std::string_view handle);

// A line of `list-pane-surfaces` naming a surface that is neither a browser
// nor a markdown view.
bool isTerminalSurfaceLine(std::string_view line);

// A broken pipe or refused connection between the client and the app, which
// a second try usually gets past.
bool isRetryableTransportError(const Error& err);

class Cmux final : public Runner {
 public:
  explicit Cmux(Deps deps);
  Result<std::string> capturePane(const std::string& handle) override;
  Result<> closeAgent(const std::string& handle) override;
  Result<std::string> newAgent(const AgentSpec& spec) override;
  Result<> sendCommand(const std::string& handle, const std::string& text) override;

  // The terminal surface a new workspace starts with: the selected terminal
  // surface, else the first one; empty when the listing fails twice or shows
  // no terminal.
  [[nodiscard]] std::string initialSurface(const std::string& workspace) const;

 private:
  Result<std::string> cmux(const std::vector<std::string>& args) const;
  void log(const std::string& message) const;
  Deps deps_;
};

}  // namespace orvane::runners
