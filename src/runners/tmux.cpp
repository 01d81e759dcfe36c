#include "runners/tmux.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace orvane::runners {
namespace {
constexpr const char* kPaneFormat = "#{session_name}:#{window_index}.#{pane_index}";
}

std::string sanitizeSessionName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool sep = c == '.' || c == ':' || c == '-' || c == ' ' || c == '\t' || c == '\n' ||
               c == '\f' || c == '\r';
    if (sep) {
      if (out.empty() || out.back() != '-') out.push_back('-');
    } else {
      out.push_back(c);
    }
  }
  return "orvane-" + std::string(trim(out, "-"));
}

std::string TmuxPaneRef::target() const {
  if (window.empty()) return session;
  if (!pane.empty()) return fmt::format("{}:{}.{}", session, window, pane);
  return fmt::format("{}:{}", session, window);
}

TmuxPaneRef parseTmuxPaneRef(std::string_view handle) {
  TmuxPaneRef ref;
  auto colon = handle.find(':');
  ref.session = std::string(handle.substr(0, colon));
  if (colon == std::string_view::npos) return ref;
  std::string_view rest = handle.substr(colon + 1);
  auto dot = rest.find('.');
  ref.window = std::string(rest.substr(0, dot));
  if (dot != std::string_view::npos) ref.pane = std::string(rest.substr(dot + 1));
  return ref;
}

Tmux::Tmux(Deps deps) : deps_(withDefaults(std::move(deps))) {}

Result<std::string> Tmux::tmux(const std::vector<std::string>& args) const {
  return runCmd(deps_.exec, deps_.logger, "tmux", args);
}

Result<> Tmux::ping() {
  if (auto r = tmux({"-V"}); !r) return fail(r.error());
  return {};
}

Result<std::string> Tmux::newAgent(const AgentSpec& spec) {
  std::string session = sanitizeSessionName(spec.name);
  if (auto r = tmux({"new-session", "-d", "-s", session, "-c", spec.cwd}); !r) {
    return fail(r.error());
  }
  ExecResult q = deps_.exec("tmux", {"display-message", "-t", session, "-p", kPaneFormat});
  std::string_view line = trimSpace(q.out);
  if (!q.runError && q.exitCode == 0 && !line.empty()) return std::string(line);

  std::string why;
  if (q.runError) {
    why = q.runError->message();
  } else if (!trimSpace(q.err).empty()) {
    why = trimSpace(q.err);
  } else if (!trimSpace(q.out).empty()) {
    why = trimSpace(q.out);
  } else {
    why = q.exitCode == 0 ? "empty stdout" : "command failed";
  }
  dbg::warn(deps_.logger, "runner", "pane_target_fallback",
            "runner=tmux session={} handle={} exit_code={} error={}", session, session, q.exitCode,
            quote(why));
  return session;
}

Result<> Tmux::sendCommand(const std::string& handle, const std::string& text) {
  if (auto r = typeText(handle, text); !r) return r;
  deps_.sleep(kEnterAfterText);
  return pressEnter(handle);
}

Result<> Tmux::typeText(const std::string& handle, const std::string& text) {
  auto r =
      tmux({"send-keys", "-t", parseTmuxPaneRef(handle).target(), "-l", collapseNewlines(text)});
  if (!r) return fail(r.error());
  return {};
}

Result<> Tmux::pressEnter(const std::string& handle) {
  if (auto r = tmux({"send-keys", "-t", parseTmuxPaneRef(handle).target(), "Enter"}); !r) {
    return fail(r.error());
  }
  return {};
}

Result<std::string> Tmux::capturePane(const std::string& handle) {
  return tmux({"capture-pane", "-p", "-S", "-2000", "-t", parseTmuxPaneRef(handle).target()});
}

Result<> Tmux::closeAgent(const std::string& handle) {
  if (auto r = tmux({"kill-session", "-t", parseTmuxPaneRef(handle).session}); !r) {
    return fail(r.error());
  }
  return {};
}

Result<std::vector<std::string>> Tmux::listAgents() {
  std::vector<std::string> out;
  auto r = tmux({"list-sessions", "-F", "#S #{session_path}"});
  if (!r) return out;
  for (auto line : splitView(*r, '\n')) {
    if (!line.empty() && line.starts_with("orvane-")) out.emplace_back(line);
  }
  return out;
}

Result<std::string> Tmux::currentAgent() {
  auto r = tmux({"display-message", "-p", kPaneFormat});
  if (r && r->size() > 6 && r->starts_with("orvane-")) return *r;
  return std::string();
}

Result<> Tmux::openBoard(const std::string& url) {
  return hostOpenBoardURL(deps_.exec, deps_.logger, url);
}

}  // namespace orvane::runners
