// Which multiplexer pane the calling process runs in: asked of cmux, then
// read from zellij's environment, then asked of tmux about $TMUX_PANE (as
// "<session>:%<pane id>", which stays right when windows are renumbered).
// This is how the chat that runs `orvane start` names itself as the
// orchestrator. Every failure only means "not this multiplexer"; nothing is
// logged. Stateless.
#pragma once

#include "runners/runner.h"

namespace orvane::runners {

struct ProbeResult {
  std::string kind;    // cmux, zellij, tmux, or empty
  std::string handle;  // empty when kind is
};

// Runs the program directly with a 5 s limit; standard error is discarded.
ExecResult defaultProbeExec(const std::string& name, const std::vector<std::string>& args);

// Never fails; without an exec function nothing is found.
ProbeResult probe(const ExecFunc& exec, const GetenvFunc& getenv);

}  // namespace orvane::runners
