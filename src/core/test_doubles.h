// Test doubles for engine tests: a UI that records what the engine asked and
// said, and a runner that remembers which panes it closed. Tests only.
#pragma once

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_ui.h"
#include "runners/runner.h"

namespace orvane::core::fakes {

struct Notice {
  std::string message;
  std::string level;
  bool operator==(const Notice&) const = default;
};

inline void PrintTo(const Notice& n, std::ostream* os) { *os << n.level << ": " << n.message; }

// Records what the engine asked and said; answers confirmations as told.
class RecordingUI final : public UI {
 public:
  Result<bool> answer = true;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<Notice> notices;

  Result<bool> confirm(const std::string& title, const std::string& detail) override {
    asked.emplace_back(title, detail);
    return answer;
  }
  Result<std::string> input(const std::string&, const std::string& d) override { return d; }
  Result<std::string> select(const std::string&, const std::vector<std::string>& o) override {
    return o.empty() ? std::string() : o.front();
  }
  void notify(const std::string& m, const std::string& level) override {
    notices.push_back({m, level});
  }
  void setStatus(const std::string&, const std::string&) override {}
};

// A runner that does nothing and answers every call with an empty success;
// the doubles below override what their tests look at.
class NullRunner : public runners::Runner {
 public:
  Result<std::string> capturePane(const std::string&) override { return std::string(); }
  Result<> closeAgent(const std::string&) override { return {}; }
  Result<std::string> newAgent(const runners::AgentSpec&) override { return std::string("h"); }
  Result<> sendCommand(const std::string&, const std::string&) override { return {}; }
};

// Closes panes by remembering their handles.
class FakeRunner final : public NullRunner {
 public:
  Result<> closeResult;
  std::vector<std::string> closed;

  Result<> closeAgent(const std::string& handle) override {
    closed.push_back(handle);
    return closeResult;
  }
};

// A pane that shows scripted screens, one per capture, and records typing.
class FakePane final : public NullRunner {
 public:
  std::deque<Result<std::string>> screens;
  Result<std::string> last = std::string();
  std::vector<std::string> typed;
  bool echo = false;             // typing appends the text to what the pane shows
  std::optional<bool> atPrompt;  // what shellAtPrompt answers

  std::optional<bool> shellAtPrompt(const std::string&) override { return atPrompt; }

  Result<std::string> capturePane(const std::string&) override {
    if (!screens.empty()) {
      last = screens.front();
      screens.pop_front();
    }
    return last;
  }
  Result<> sendCommand(const std::string&, const std::string& text) override {
    typed.push_back(text);
    if (echo && last) last = *last + "\n> " + text;
    return {};
  }
};

}  // namespace orvane::core::fakes
