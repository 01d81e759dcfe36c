// The tmux runner: one detached session per agent, named orvane-<slug of the
// name>, driven through the tmux client. Handles are "<session>:%<pane id>";
// records of older versions hold "<session>:<window>.<pane>" or a bare
// session name, and keep working. An empty or malformed handle is an error,
// never a target: tmux reads an empty or partial target as its current
// pane, which may be the developer's chat.
// Thread-safe: the one state, the pane ids checked lately, has its own lock.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runners/runner.h"

namespace orvane::runners {

// "orvane-" + nameSlug(name): only [A-Za-z0-9_-], which tmux keeps as given,
// so the session can be found again by its name.
std::string sanitizeSessionName(std::string_view name);

struct TmuxPaneRef {
  std::string session;  // never empty
  std::string paneID;   // "%N"; empty in the older forms
  std::string window;   // older forms: digits, empty for a bare session
  std::string pane;     // older form: digits, or empty
  // The pane id itself, or the older form with the session matched exactly
  // ("=name": no prefix or pattern match): "=s:", "=s:1", "=s:1.2". A pane
  // id's session is not part of its target; check it first (Tmux does).
  [[nodiscard]] std::string target() const;
};
// "tmux: empty pane handle" or "tmux: malformed pane handle %q (want ...)".
Result<TmuxPaneRef> parseTmuxPaneRef(std::string_view handle);

class Tmux final : public Runner {
 public:
  explicit Tmux(Deps deps);
  Result<std::string> capturePane(const std::string& handle) override;
  // Only sessions named orvane-…: any other is the developer's own.
  Result<> closeAgent(const std::string& handle) override;
  Result<std::string> newAgent(const AgentSpec& spec) override;
  Result<> sendCommand(const std::string& handle, const std::string& text) override;
  Result<> typeText(const std::string& handle, const std::string& text) override;
  Result<> pressEnter(const std::string& handle) override;
  // The pane's shell (#{pane_pid}) is the foreground process group of its
  // tty only while it sits at its prompt. Linux /proc; empty when the pane
  // or its process cannot be read.
  std::optional<bool> shellAtPrompt(const std::string& handle) override;

 private:
  Result<std::string> tmux(const std::vector<std::string>& args) const;
  // The target for `handle`. Pane ids start again from %0 when the tmux
  // server restarts, so a recorded id is used only while tmux still puts it
  // in the recorded session. A check holds for kPaneCheckFor: a verified
  // send makes a dozen calls within a second, and a check before each
  // would double its tmux calls (a click typed 90 ms later).
  Result<std::string> paneTarget(const std::string& handle) const;
  static constexpr std::chrono::seconds kPaneCheckFor{2};
  Deps deps_;
  mutable std::mutex checkedMu_;
  mutable std::map<std::string, std::chrono::steady_clock::time_point> checkedAt_;
};

}  // namespace orvane::runners
