/*
 * Runs each agent in its own background zellij session by calling the zellij client through the
 * injected exec, sleep and logger dependencies. newAgent turns the agent name into a prefixed
 * session name, starts that session detached, then polls its pane list until a terminal pane shows
 * up, and returns "<session>:<pane id>" as the handle. sendCommand, capturePane and closeAgent
 * split that handle back at its last ':' and aim their zellij actions at that session and pane.
 * closeAgent deletes only sessions that carry the prefix. The naming and pane-list helpers are
 * free functions, so they can be tested without a client.
 */
#include "runners/zellij.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace orvane::runners {
namespace {

using namespace std::chrono_literals;

// zellijSessionName always prepends this, and closeAgent deletes only sessions that start with it.
constexpr std::string_view kPrefix = "orvane-";
constexpr int kPaneSearchAttempts = 10;
// With a sleep only between attempts, the search makes 10 listings, 9 pauses and about 1.8 s of
// waiting at most.
constexpr auto kPaneSearchDelay = 200ms;

// '-' counts as a separator, so an existing run such as "--" collapses like any other run.
bool isNameSeparator(char c) {
  switch (c) {
    case '.':
    case ':':
    case '/':
    case '"':
    case '\'':
    case '`':
    case '-':
      return true;
    default:
      return isSpace(c);
  }
}

}  // namespace

// Example "a/b -- c": '/' gives "a-", ' ' gives "a-b-", then '-', '-' and ' ' are skipped because
// the last character is already '-', giving "a-b-c".
std::string sanitizeZellijName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (!isNameSeparator(c)) {
      out.push_back(c);
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  // Collapsing leaves at most one '-' at each end, from a leading or trailing separator; trimming
  // removes it.
  std::string trimmed(trim(out, "-"));
  // Because the prefix is added afterwards, a name made only of separators becomes
  // "orvane-orvane-agent".
  return trimmed.empty() ? "orvane-agent" : trimmed;
}

std::string zellijSessionName(std::string_view name) {
  // The cut > 0 check keeps a name that begins with " - " whole, so it never becomes empty; " -
  // shop: Fix" gives "orvane-shop-Fix".
  auto cut = name.find(" - ");
  if (cut != std::string_view::npos && cut > 0) name = name.substr(0, cut);
  return std::string(kPrefix) + sanitizeZellijName(name);
}

ZellijPaneRef parseZellijPaneRef(std::string_view handle) {
  // rfind keeps any earlier ':' in the session part ("odd:name:12" gives session "odd:name"). A
  // handle with no ':' becomes a bare pane id with an empty session.
  auto colon = handle.rfind(':');
  if (colon == std::string_view::npos) return {"", std::string(handle)};
  return {std::string(handle.substr(0, colon)), std::string(handle.substr(colon + 1))};
}

std::string firstTerminalPaneID(std::string_view listPanesJSON) {
  // With exceptions off, empty, non-JSON or trailing-text input yields a discarded value, which is
  // not an array, so the result is "".
  auto panes = nlohmann::json::parse(listPanesJSON, nullptr, /*allow_exceptions=*/false);
  if (!panes.is_array()) return "";
  // The whole reply must be a pane list before any entry of it is trusted.
  for (const auto& pane : panes) {
    if (!pane.is_object()) return "";
    auto id = pane.find("id");
    if (id == pane.end() || !id->is_number_integer()) return "";
    auto plugin = pane.find("is_plugin");
    if (plugin != pane.end() && !plugin->is_boolean() && !plugin->is_null()) return "";
  }
  // The second pass takes the first entry whose is_plugin is not true; a missing or null is_plugin
  // counts as a terminal.
  for (const auto& pane : panes) {
    auto plugin = pane.find("is_plugin");
    if (plugin != pane.end() && plugin->is_boolean() && plugin->get<bool>()) continue;
    // The first pass has checked every id is an integer, so at and get cannot throw here.
    return std::to_string(pane.at("id").get<long long>());
  }
  return "";
}

Zellij::Zellij(Deps deps) : deps_(withDefaults(std::move(deps))) {}

Result<std::string> Zellij::zellij(const std::vector<std::string>& args) const {
  return runCmd(deps_.exec, deps_.logger, "zellij", args);
}

std::string Zellij::paneIDForSession(const std::string& session) const {
  for (int attempt = 1; attempt <= kPaneSearchAttempts; ++attempt) {
    // This calls exec directly rather than zellij(), so failed listings during the wait are
    // retried quietly instead of becoming errors.
    ExecResult r = deps_.exec("zellij", {"--session", session, "action", "list-panes", "--json"});
    if (!r.runError && r.exitCode == 0) {
      std::string id = firstTerminalPaneID(r.out);
      if (!id.empty()) return id;
    }
    // No sleep follows the last attempt.
    if (attempt < kPaneSearchAttempts) deps_.sleep(kPaneSearchDelay);
  }
  return "";
}

Result<std::string> Zellij::newAgent(const AgentSpec& spec) {
  // The spec's cwd is not zellij's business: the launcher script changes
  // into the worktree itself.
  std::string session = zellijSessionName(spec.name);
  // attach -b creates the session in the background; its exit status says
  // nothing the pane search below does not say better.
  ExecResult attached = deps_.exec("zellij", {"attach", "-b", session});
  // Only a failure to run the client aborts. A non-zero exit, such as for a session that already
  // exists, falls through to the pane search.
  if (attached.runError) {
    return fail(attached.runError->wrap(fmt::format("zellij attach -b {}", session)));
  }
  std::string pane = paneIDForSession(session);
  if (pane.empty())
    return fail(fmt::format("zellij: no terminal pane found in session {}", session));
  // The handle is split again at its last ':' by parseZellijPaneRef.
  return session + ":" + pane;
}

Result<> Zellij::sendCommand(const std::string& handle, const std::string& text) {
  // The text is first turned into one typable line (the tests turn "line one\nline two\r\n" into
  // "line one line two"); if that fails, nothing is sent.
  auto line = typableLine(text);
  if (!line) return fail(line.error());
  auto ref = parseZellijPaneRef(handle);
  if (auto r = zellij(
          {"--session", ref.session, "action", "write-chars", "--pane-id", ref.paneID, *line});
      !r) {
    return fail(r.error());
  }
  // Enter is sent only after write-chars succeeded, and only after this pause.
  deps_.sleep(kEnterAfterText);
  // Byte 13 is the carriage return a terminal sends for Enter.
  if (auto r = zellij({"--session", ref.session, "action", "write", "--pane-id", ref.paneID, "13"});
      !r) {
    return fail(r.error());
  }
  return {};
}

Result<std::string> Zellij::capturePane(const std::string& handle) {
  auto ref = parseZellijPaneRef(handle);
  return zellij(
      {"--session", ref.session, "action", "dump-screen", "--full", "--pane-id", ref.paneID});
}

Result<> Zellij::closeAgent(const std::string& handle) {
  auto ref = parseZellijPaneRef(handle);
  // Any other session is the developer's own, in practice the orchestrator's.
  if (!ref.session.starts_with(kPrefix)) {
    dbg::warn(deps_.logger, "runner", "zellij_close_orchestrator",
              "handle={} — refusing to close non-agent session", handle);
    return fail(fmt::format("zellij: cannot close orchestrator pane {} — use orvane stop instead",
                            quote(handle)));
  }
  // -f makes zellij delete the session even if it is still running.
  if (auto r = zellij({"delete-session", "-f", ref.session}); !r) return fail(r.error());
  return {};
}
}  // namespace orvane::runners
