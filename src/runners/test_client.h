// Test double for a multiplexer's client program: every call is recorded with
// its whole command vector and answered from the replies recorded for that
// exact vector (in order, the last one repeating), or with a silent success.
// Sleeps, log lines and environment look-ups go through it too, so a runner
// built on deps() touches nothing real and never waits. Tests only; the
// client must outlive every runner built on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runners/runner.h"

namespace orvane::runners::fakes {

using Argv = std::vector<std::string>;

inline ExecResult ok(std::string out = "") { return {.out = std::move(out)}; }
inline ExecResult failed(int code, std::string err, std::string out = "") {
  return {.out = std::move(out), .err = std::move(err), .exitCode = code};
}
// What running a client that is not installed gives.
inline ExecResult notInstalled(const std::string& name) {
  return {.exitCode = -1,
          .runError = Error("exec: \"" + name + "\": executable file not found in $PATH")};
}

class FakeClient {
 public:
  std::vector<Argv> calls;  // program name first
  std::vector<std::chrono::milliseconds> slept;
  std::vector<std::string> logged;
  std::map<std::string, std::string> env;
  ExecResult otherwise;  // the reply to commands without recorded replies

  // Replies for the command `argv` (program name first), given in order.
  void on(Argv argv, std::vector<ExecResult> replies) {
    replies_[std::move(argv)] = {std::move(replies), 0};
  }

  ExecResult run(const std::string& name, const Argv& args) {
    Argv argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    calls.push_back(argv);
    auto found = replies_.find(argv);
    if (found == replies_.end() || found->second.first.empty()) return otherwise;
    auto& [replies, next] = found->second;
    const ExecResult& reply = replies[std::min(next, replies.size() - 1)];
    ++next;
    return reply;
  }

  Deps deps() {
    return {.exec = [this](const std::string& name, const Argv& args) { return run(name, args); },
            .logger = [this](std::string_view line) { logged.emplace_back(line); },
            .sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); },
            .getenv =
                [this](const std::string& name) {
                  auto found = env.find(name);
                  return found == env.end() ? std::string() : found->second;
                }};
  }

 private:
  std::map<Argv, std::pair<std::vector<ExecResult>, size_t>> replies_;
};

}  // namespace orvane::runners::fakes
