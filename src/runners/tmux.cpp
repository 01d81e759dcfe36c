#include "runners/tmux.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"

namespace orvane::runners {
namespace {

constexpr std::string_view kAgentPrefix = "orvane-";
constexpr const char* kPaneFormat = "#{session_name}:#{pane_id}";

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<long long> toNumber(std::string_view s) {
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Whether `reply` (a kPaneFormat answer) names a pane of `session`, and
// which; only a reply in the new handle form counts.
std::optional<TmuxPaneRef> paneOfSession(std::string_view reply, std::string_view session) {
  auto ref = parseTmuxPaneRef(reply);
  if (!ref || ref->paneID.empty() || ref->session != session) return std::nullopt;
  return *ref;
}

// tmux's words for a target that is gone: its pane, window or session was
// closed, or the whole server has ended.
bool targetGone(const Error& err) {
  const std::string& m = err.message();
  for (std::string_view said : {"can't find ", "no server running", "error connecting to",
                                "server exited unexpectedly", "lost server"}) {
    if (m.find(said) != std::string::npos) return true;
  }
  return false;
}

// The error of a call aimed at an agent's pane, recognisable as
// ErrAgentNotFound when the pane is gone (its text stays tmux's).
Error onAgent(const Error& err) {
  return targetGone(err) ? Error(err.message(), ErrAgentNotFound) : err;
}

}  // namespace

std::string sanitizeSessionName(std::string_view name) {
  return std::string(kAgentPrefix) + nameSlug(name);
}

std::string TmuxPaneRef::target() const {
  if (!paneID.empty()) return paneID;
  if (window.empty()) return fmt::format("={}:", session);
  if (pane.empty()) return fmt::format("={}:{}", session, window);
  return fmt::format("={}:{}.{}", session, window, pane);
}

Result<TmuxPaneRef> parseTmuxPaneRef(std::string_view handle) {
  if (handle.empty()) return fail("tmux: empty pane handle");
  auto malformed = [&] {
    return fail(fmt::format(
        "tmux: malformed pane handle {} (want <session>:%<pane id>, <session>:<window>.<pane> "
        "or <session>)",
        quote(handle)));
  };
  TmuxPaneRef ref;
  auto colon = handle.find(':');
  ref.session = std::string(handle.substr(0, colon));
  // tmux shows control bytes of a name escaped, so a name holding one was
  // never a session of its.
  if (ref.session.empty() || findControlChar(ref.session)) return malformed();
  if (colon == std::string_view::npos) return ref;
  std::string_view rest = handle.substr(colon + 1);
  if (rest.starts_with('%')) {
    if (!isDigits(rest.substr(1))) return malformed();
    ref.paneID = std::string(rest);
    return ref;
  }
  auto dot = rest.find('.');
  ref.window = std::string(rest.substr(0, dot));
  if (!isDigits(ref.window)) return malformed();
  if (dot != std::string_view::npos) {
    ref.pane = std::string(rest.substr(dot + 1));
    if (!isDigits(ref.pane)) return malformed();
  }
  return ref;
}

Tmux::Tmux(Deps deps) : deps_(withDefaults(std::move(deps))) {}

Result<std::string> Tmux::tmux(const std::vector<std::string>& args) const {
  return runCmd(deps_.exec, deps_.logger, "tmux", args);
}

Result<std::string> Tmux::paneTarget(const std::string& handle) const {
  auto ref = parseTmuxPaneRef(handle);
  if (!ref) return fail(ref.error());
  if (ref->paneID.empty()) return ref->target();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(checkedMu_);
    if (auto it = checkedAt_.find(handle);
        it != checkedAt_.end() && now - it->second < kPaneCheckFor) {
      return ref->paneID;
    }
  }
  // A pane that is gone makes display-message print empty fields and exit 0.
  auto owner = tmux({"display-message", "-p", "-t", ref->paneID, "#{session_name}"});
  if (!owner) return fail(onAgent(owner.error()));
  if (*owner != ref->session) {
    dbg::warn(deps_.logger, "runner", "pane_moved", "handle={} now_in={}", quote(handle),
              quote(*owner));
    // Gone, or an id reused by another session's pane: either way the
    // agent's pane is not there.
    return fail(Error(
        fmt::format("tmux: pane {} is no longer in session {}", ref->paneID, quote(ref->session)),
        ErrAgentNotFound));
  }
  std::lock_guard lock(checkedMu_);
  // Checks of panes long gone do not pile up in a long-lived runner.
  std::erase_if(checkedAt_, [&](const auto& entry) { return now - entry.second >= kPaneCheckFor; });
  checkedAt_[handle] = now;
  return ref->paneID;
}

Result<std::string> Tmux::newAgent(const AgentSpec& spec) {
  std::string session = sanitizeSessionName(spec.name);
  if (auto r = tmux({"new-session", "-d", "-s", session, "-c", spec.cwd}); !r) {
    return fail(r.error());
  }
  ExecResult q =
      deps_.exec("tmux", {"display-message", "-p", "-t", "=" + session + ":", kPaneFormat});
  std::string_view line = trimSpace(q.out);
  if (!q.runError && q.exitCode == 0 && paneOfSession(line, session)) return std::string(line);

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
  auto line = typableLine(text);
  if (!line) return fail(line.error());
  auto target = paneTarget(handle);
  if (!target) return fail(target.error());
  // "--": a line that begins with '-' is text, not a flag of send-keys.
  if (auto r = tmux({"send-keys", "-t", *target, "-l", "--", *line}); !r) {
    return fail(onAgent(r.error()));
  }
  return {};
}

Result<> Tmux::pressEnter(const std::string& handle) {
  auto target = paneTarget(handle);
  if (!target) return fail(target.error());
  if (auto r = tmux({"send-keys", "-t", *target, "Enter"}); !r) return fail(onAgent(r.error()));
  return {};
}

Result<std::string> Tmux::capturePane(const std::string& handle) {
  auto target = paneTarget(handle);
  if (!target) return fail(target.error());
  auto screen = tmux({"capture-pane", "-p", "-S", "-2000", "-t", *target});
  if (!screen) return fail(onAgent(screen.error()));
  return screen;
}

Result<> Tmux::closeAgent(const std::string& handle) {
  auto ref = parseTmuxPaneRef(handle);
  if (!ref) return fail(ref.error());
  if (!ref->session.starts_with(kAgentPrefix)) {
    dbg::warn(deps_.logger, "runner", "tmux_close_foreign",
              "handle={} — refusing to close a session orvane did not open", quote(handle));
    return fail(
        fmt::format("tmux: refusing to close session {}: orvane closes only its own "
                    "agent sessions (orvane-…)",
                    quote(ref->session)));
  }
  {
    // Its pane id may name another pane once this one is gone.
    std::lock_guard lock(checkedMu_);
    checkedAt_.erase(handle);
  }
  if (auto r = tmux({"kill-session", "-t", "=" + ref->session}); !r) {
    return fail(onAgent(r.error()));
  }
  return {};
}

std::optional<bool> Tmux::shellAtPrompt(const std::string& handle) {
  auto target = paneTarget(handle);
  if (!target) return std::nullopt;
  auto r = tmux({"display-message", "-p", "-t", *target, "#{pane_pid} #{pane_tty}"});
  if (!r) return std::nullopt;
  auto space = r->find(' ');
  if (space == std::string::npos) return std::nullopt;
  auto pid = toNumber(std::string_view(*r).substr(0, space));
  const std::string tty = r->substr(space + 1);
  if (!pid || *pid <= 0 || tty.empty()) return std::nullopt;

  // Fields after the command name (which may hold anything but ends at the
  // last ')'): state ppid pgrp session tty_nr tpgid.
  auto procStat = files::readFile(fmt::format("/proc/{}/stat", *pid));
  if (!procStat) return std::nullopt;
  auto close = procStat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(procStat->substr(close + 1));
  std::string state;
  long long ppid = 0, pgrp = 0, sid = 0, ttyNr = 0, tpgid = 0;
  if (!(fields >> state >> ppid >> pgrp >> sid >> ttyNr >> tpgid)) return std::nullopt;
  // The same process as tmux's, not one of another pid namespace: it has
  // the pane's terminal.
  struct stat st {};
  if (::stat(tty.c_str(), &st) != 0 || static_cast<long long>(st.st_rdev) != ttyNr) {
    return std::nullopt;
  }
  return tpgid == *pid;
}
}  // namespace orvane::runners
