#include "runners/probe.h"

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "runners/tmux.h"

namespace orvane::runners {
namespace {

std::optional<ProbeResult> probeCmux(const ExecFunc& exec) {
  ExecResult r = exec("cmux", {"identify"});
  if (r.runError || r.exitCode != 0) return std::nullopt;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto caller = doc.find("caller");
  if (caller == doc.end() || !caller->is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = caller->find(key);
    return it != caller->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string surface = text("surface_ref"), workspace = text("workspace_ref");
  if (surface.empty() || workspace.empty()) return std::nullopt;
  return ProbeResult{"cmux", surface + "@" + workspace};
}

std::optional<ProbeResult> probeZellij(const GetenvFunc& getenv) {
  if (getenv("ZELLIJ").empty()) return std::nullopt;
  std::string pane = getenv("ZELLIJ_PANE_ID");
  if (pane.empty()) return std::nullopt;
  std::string session = getenv("ZELLIJ_SESSION_NAME");
  return ProbeResult{"zellij", session.empty() ? pane : session + ":" + pane};
}

// The pane this process runs in is $TMUX_PANE; without a target,
// display-message answers for the pane that has the focus, which may be
// another pane of the chat's window. Without the variable there is no
// answer rather than a guess.
std::optional<ProbeResult> probeTmux(const ExecFunc& exec, const GetenvFunc& getenv) {
  if (getenv("TMUX").empty()) return std::nullopt;
  const std::string pane = getenv("TMUX_PANE");
  if (pane.empty()) return std::nullopt;
  ExecResult r = exec("tmux", {"display-message", "-t", pane, "-p", "#{session_name}:#{pane_id}"});
  if (r.runError || r.exitCode != 0) return std::nullopt;
  // A pane that is gone gives empty fields and exit 0.
  auto ref = parseTmuxPaneRef(trimSpace(r.out));
  if (!ref || ref->paneID != pane) return std::nullopt;
  return ProbeResult{"tmux", std::string(trimSpace(r.out))};
}

}  // namespace

ExecResult defaultProbeExec(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::run(argv, {.timeout = std::chrono::seconds(5)});
  if (!out) return {.exitCode = -1, .runError = out.error()};
  return {.out = out->out, .exitCode = out->exitCode};
}

ProbeResult probe(const ExecFunc& exec, const GetenvFunc& getenv) {
  if (!exec) return {};
  GetenvFunc env = getenv ? getenv : [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  if (auto r = probeCmux(exec)) return *r;
  if (auto r = probeZellij(env)) return *r;
  if (auto r = probeTmux(exec, env)) return *r;
  return {};
}

}  // namespace orvane::runners
