/*
 * Watches a freshly typed agent launcher on its pane until the agent starts, waits on a known
 * dialog, exits, or runs out of time. watchAgentStart loops on reading the exit file and capturing
 * the pane through the runner, then matches the screen against the dialog and exit-cause tables
 * with findScreen. The text below the launcher's line, located by findWrapped even when it is
 * wrapped, counts as the agent's output. Output that stays unchanged for `settle` counts as a
 * start. The time limit runs from the launcher's start, marked by its pid file or an exit status.
 */
#include "core/agent_watch.h"

#include <charconv>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace orvane::core {
namespace {

using std::chrono::milliseconds;

// Texts as the pinned runtimes show them; each is short and free of layout,
// so that a narrower pane or a new version's restyling still matches.
constexpr KnownScreen kDialogs[] = {
    {"Claude Code running in Bypass Permissions mode",
     "Claude Code asks once whether you accept its bypass-permissions mode",
     "choose \"Yes, I accept\"; Claude Code remembers the answer"},
    {"Yes, I trust this folder", "Claude Code asks whether you trust this repository",
     "choose \"Yes, I trust this folder\"; the answer covers every worktree of the repository"},
    {"Trust this folder? Codex", "Codex asks whether you trust this repository",
     "choose \"Trust and continue\"; Codex remembers the answer"},
    {"Would you like to run the following command?", "Codex asks for approval to run a command",
     "answer it, or give the agent's command --ask-for-approval never"},
    {"Permission required", "Open Code asks for a permission",
     "answer it, or allow it in the agent's command or in opencode.json's \"permission\""},
};

constexpr KnownScreen kExitCauses[] = {
    {"cannot be used with root/sudo privileges",
     "Claude Code refuses --dangerously-skip-permissions when it runs as root",
     "run orvane as a normal user"},
    {"didn't start because this folder isn't trusted",
     "Claude Code was told not to trust this repository",
     "dispatch again and choose \"Yes, I trust this folder\""},
};

// Missing file, empty text or trailing junk give nullopt: "0\n" gives 0, "1 x" gives nullopt.
std::optional<int> readExitStatus(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  std::string_view s = trimSpace(*text);
  int status = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), status);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return status;
}

// Where the last copy of `text` on the screen ends, when it is there: a long
// line is wrapped at the pane's width, so line breaks may split it anywhere.
std::optional<size_t> findWrapped(std::string_view screen, std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Scanning starts from the end so the last copy wins; newlines inside the match are skipped, so
  // "abc" matches "ab\nc" and the result is the index just past the 'c'.
  for (size_t start = screen.size(); start-- > 0;) {
    if (screen[start] != text.front()) continue;
    size_t at = start, matched = 0;
    while (at < screen.size() && matched < text.size()) {
      if (screen[at] == text[matched]) {
        ++matched;
      } else if (screen[at] != '\n') {
        break;
      }
      ++at;
    }
    if (matched == text.size()) return at;
  }
  return std::nullopt;
}

// What the agent has drawn so far: the screen below the launcher's line, or
// the whole screen once the agent has taken it over (the line is gone).
std::string_view agentOutput(std::string_view screen, std::string_view launcher) {
  auto end = findWrapped(screen, launcher);
  if (!end) return trimSpace(screen);
  size_t eol = screen.find('\n', *end);
  // The launcher line was found but nothing follows its line yet, so nothing is drawn.
  return eol == std::string_view::npos ? std::string_view{} : trimSpace(screen.substr(eol + 1));
}

}  // namespace

std::span<const KnownScreen> blockingDialogs() { return kDialogs; }
std::span<const KnownScreen> exitCauses() { return kExitCauses; }

// Table order decides: the first entry whose text occurs anywhere on the screen wins.
const KnownScreen* findScreen(std::span<const KnownScreen> table, std::string_view screen) {
  for (const auto& known : table) {
    if (screen.find(known.text) != std::string_view::npos) return &known;
  }
  return nullptr;
}

// Blank lines are dropped after right-trimming, so padding rows of a pane never count among the n.
std::string lastLines(std::string_view screen, size_t n) {
  std::vector<std::string> kept;
  for (auto line : splitView(screen, '\n')) {
    line = trimRight(line, " \t\r");
    if (!line.empty()) kept.emplace_back(line);
  }
  // With ten kept lines and n of 8, the first two are erased.
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  return join(kept, "\n");
}

AgentStart watchAgentStart(const StartWatch& w) {
  // The injected clock and sleep default to the real ones, so tests can drive time.
  auto now = w.now ? w.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = w.sleep ? w.sleep : [](milliseconds d) { std::this_thread::sleep_for(d); };
  const auto start = now();
  // With no pid file to wait for, the watch counts as launched at once. Otherwise the deadline is
  // launchLimit until the pid file or an exit status appears, then launchedAt plus window: with
  // launchLimit 10 s, limit 3 s and the pid file seen at 4 s, the deadline becomes 7 s.
  bool launched = w.pidFile.empty();
  auto launchedAt = start;
  auto window = w.limit;  // counted from the launcher's start
  auto deadline = start + (launched ? window : w.launchLimit);
  AgentStart out;
  std::string screen, shown;
  bool canCapture = true, sawLauncher = false;
  auto stillSince = start;
  auto finish = [&](AgentStart::Kind kind) {
    out.kind = kind;
    std::string_view drawn = agentOutput(screen, w.launcher);
    // When nothing is drawn below the launcher, the whole screen supplies the last lines.
    out.lastLines = lastLines(drawn.empty() ? std::string_view(screen) : drawn, 8);
    out.took = std::chrono::duration_cast<milliseconds>(now() - start);
    return out;
  };

  for (;;) {
    out.exitStatus = readExitStatus(w.exitFile);
    if (!launched && (out.exitStatus || files::exists(w.pidFile))) {
      launched = true;
      launchedAt = now();
      deadline = launchedAt + window;
    }
    if (canCapture) {
      auto captured = w.runner->capturePane(w.handle);
      if (captured) {
        screen = std::move(*captured);
      } else if (errors::is(captured.error(), runners::ErrAgentNotFound)) {
        return finish(AgentStart::Kind::Exited);  // its pane is gone with it
      } else if (errors::is(captured.error(), runners::ErrPaneCaptureUnsupported)) {
        // Only the exit can be seen: watch for it briefly.
        canCapture = false;
        // The window shrinks to at most 1 s, and an already launched watch pulls its deadline in.
        // The screen then stays empty, so drawn is always empty and only an exit or the deadline
        // ends the watch.
        window = std::min(w.limit, milliseconds(1000));
        if (launched) deadline = std::min(deadline, launchedAt + window);
      }
    }
    // The exit is checked before dialogs, so an agent that ended with a dialog still shown reports
    // Exited with its known cause.
    if (out.exitStatus) {
      out.screen = findScreen(exitCauses(), screen);
      return finish(AgentStart::Kind::Exited);
    }
    if ((out.screen = findScreen(blockingDialogs(), screen)))
      return finish(AgentStart::Kind::Blocked);

    // This flag sticks, so once the agent clears the launcher's line the whole screen counts as
    // its output. Until the line has been seen, drawn is empty and the shell's screen can never
    // pass for a settled start.
    sawLauncher = sawLauncher || findWrapped(screen, w.launcher).has_value();
    std::string_view drawn = sawLauncher ? agentOutput(screen, w.launcher) : std::string_view{};
    auto t = now();
    // Empty or changed output restarts the settle timer: with settle 300 ms and interval 100 ms,
    // the same output seen at t, t+100, t+200 and t+300 gives Started at t+300.
    if (drawn.empty() || drawn != shown) {
      shown = std::string(drawn);
      stillSince = t;
    } else if (t - stillSince >= w.settle) {
      return finish(AgentStart::Kind::Started);
    }
    if (t >= deadline) return finish(AgentStart::Kind::Unknown);
    // Each sleep lasts the interval or until just past the deadline, whichever is shorter; the
    // extra millisecond makes the next round see t at or past the deadline.
    sleep(std::min<milliseconds>(
        w.interval, std::chrono::duration_cast<milliseconds>(deadline - t) + milliseconds(1)));
  }
}

}  // namespace orvane::core
