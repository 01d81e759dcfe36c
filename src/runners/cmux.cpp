/*
 * Drives the cmux command-line client to create, type into and close one workspace per agent.
 * Every call goes through runCmd with the injected exec and logger. newAgent creates the workspace
 * and asks initialSurface for its terminal surface, then packs both into a "surface@workspace"
 * handle. sendCommand and closeAgent split that handle again with parseCmuxPaneRef. The surface
 * listing is retried once after a fixed delay, while typing and closing retry only transport
 * errors, sleeping attempt × closeBaseDelay between tries.
 */
#include "runners/cmux.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace orvane::runners {
namespace {

using namespace std::chrono_literals;

// Fixed wait before the single retry of list-pane-surfaces; unlike the send and close delays it
// does not grow and does not come from deps.
constexpr auto kSurfaceRetryDelay = 200ms;

// Latin-1, so that stray bytes in a client's reply are matched one by one
// instead of failing the match.
RE2::Options options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Each pattern is compiled once, on its first call, and then reused; each capturing pattern has
// exactly one group, as firstMatch requires.
const RE2& workspaceRef() {
  static const RE2 re(R"((workspace:\d+))", options());
  return re;
}
const RE2& uuid() {
  static const RE2 re(
      R"(([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}))",
      options());
  return re;
}
const RE2& surfaceRef() {
  static const RE2 re(R"((surface:\d+))", options());
  return re;
}
// Has no capture group because it only tests for presence. \b makes "markdown-notes" match, since
// '-' is not a word character, but "browsers.txt" does not match.
const RE2& nonTerminalWord() {
  static const RE2 re(R"(\b(?:browser|markdown)\b)", options());
  return re;
}

// The first match of `re`'s one group in `text`, or empty.
std::string firstMatch(const RE2& re, std::string_view text) {
  // PartialMatch takes the leftmost match anywhere in the text, so for "OK workspace:12 <uuid>"
  // the group holds "workspace:12".
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  if (!RE2::PartialMatch(input, re, &group)) return "";
  return std::string(group.data(), group.size());
}

}  // namespace

// A "workspace:N" reference wins wherever it appears; the UUID is tried only when none is present,
// and a cut-short UUID gives empty.
std::string parseWorkspaceID(std::string_view text) {
  std::string ref = firstMatch(workspaceRef(), text);
  return ref.empty() ? firstMatch(uuid(), text) : ref;
}

std::vector<std::string> CmuxPaneRef::sendArgs() const {
  // A bare-workspace handle yields just two arguments, so no --surface flag reaches the client.
  if (surface.empty()) return {"--workspace", workspace};
  return {"--workspace", workspace, "--surface", surface};
}

CmuxPaneRef parseCmuxPaneRef(std::string_view handle) {
  auto at = handle.find('@');
  // Only the first '@' splits, so "a@b@c" gives surface "a" and workspace "b@c".
  if (at == std::string_view::npos) return {"", std::string(handle)};
  return {std::string(handle.substr(0, at)), std::string(handle.substr(at + 1))};
}

bool isTerminalSurfaceLine(std::string_view line) {
  re2::StringPiece input(line.data(), line.size());
  // Both tests must hold: a line without a surface:N reference, such as a pane line, is rejected
  // whatever words it contains.
  return !firstMatch(surfaceRef(), line).empty() && !RE2::PartialMatch(input, nonTerminalWord());
}

bool isRetryableTransportError(const Error& err) {
  // The client reports its socket errors in the C library's words ("Broken
  // pipe", "Connection refused") and others in errno names; case does not
  // change what they mean.
  std::string text = toLowerAscii(err.message());
  // Plain substring checks on the lowered message, so "send: EPIPE" and "(Connection refused,
  // errno 61)" both count, while "permission denied" does not.
  for (std::string_view needle : {"broken pipe", "epipe", "econnrefused", "connection refused"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

Cmux::Cmux(Deps deps) : deps_(withDefaults(std::move(deps))) {}

// Passes the runner's logger so that runCmd logs each failing call; initialSurface bypasses this
// helper so that it can stay quiet.
Result<std::string> Cmux::cmux(const std::vector<std::string>& args) const {
  return runCmd(deps_.exec, deps_.logger, "cmux", args);
}

void Cmux::log(const std::string& message) const {
  if (deps_.logger) deps_.logger(message);
}

// A transport error here is returned at once; only typing and closing retry.
Result<std::string> Cmux::newAgent(const AgentSpec& spec) {
  auto out = cmux({"new-workspace", "--cwd", spec.cwd, "--name", spec.name});
  if (!out) return fail(out.error());
  std::string workspace = parseWorkspaceID(*out);
  if (workspace.empty()) {
    return fail(fmt::format("cmux new-workspace returned no workspace id: {}", *out));
  }
  // An empty surface is not an error: the handle falls back to the bare workspace, e.g.
  // "workspace:7", and sendArgs then leaves out --surface.
  std::string surface = initialSurface(workspace);
  if (surface.empty()) return workspace;
  return surface + "@" + workspace;
}

std::string Cmux::initialSurface(const std::string& workspace) const {
  const std::vector<std::string> args{"list-pane-surfaces", "--workspace", workspace};
  // The first failure is expected now and then while the workspace is still
  // being set up; only the warning below is worth a log line.
  auto listing = runCmd(deps_.exec, Logger{}, "cmux", args);
  // A failed listing is warned about and retried exactly once; a second failure gives empty with
  // no further log line.
  if (!listing) {
    dbg::warn(deps_.logger, "runner", "cmux_initial_surface", "workspace={} error={}", workspace,
              quote(listing.error().message()));
    deps_.sleep(kSurfaceRetryDelay);
    listing = runCmd(deps_.exec, Logger{}, "cmux", args);
    if (!listing) return "";
  }
  std::string first;
  // One pass keeps the first terminal surface as a fallback but returns at the first terminal line
  // carrying "[selected]"; a selected browser line is filtered out before the check.
  for (auto line : splitView(*listing, '\n')) {
    if (!isTerminalSurfaceLine(line)) continue;
    std::string surface = firstMatch(surfaceRef(), line);
    if (line.find("[selected]") != std::string_view::npos) return surface;
    if (first.empty()) first = surface;
  }
  return first;
}

Result<> Cmux::sendCommand(const std::string& handle, const std::string& text) {
  auto typable = typableLine(text);
  if (!typable) return fail(typable.error());
  const std::string& line = *typable;
  const std::vector<std::string> target = parseCmuxPaneRef(handle).sendArgs();
  auto withTarget = [&](std::string_view verb, std::string_view last) {
    std::vector<std::string> args{std::string(verb)};
    args.insert(args.end(), target.begin(), target.end());
    args.emplace_back(last);
    return args;
  };
  const int attempts = deps_.closeAttempts;
  // Attempts count from 1, and a failure at i >= attempts returns without sleeping. With 3
  // attempts and a 500ms base, the sleeps are 500ms and then 1000ms. A non-transport error returns
  // on any attempt.
  for (int i = 1;; ++i) {
    auto typed = cmux(withTarget("send", line));
    if (!typed) {
      if (!isRetryableTransportError(typed.error()) || i >= attempts) return fail(typed.error());
      log(fmt::format("cmux send attempt {}/{} failed: {} — retrying", i, attempts,
                      typed.error().message()));
      deps_.sleep(i * deps_.closeBaseDelay);
      continue;
    }
    // The next attempt types the text again before pressing Enter: the
    // broken connection may have dropped it too.
    auto entered = cmux(withTarget("send-key", "enter"));
    if (entered) return {};
    if (!isRetryableTransportError(entered.error()) || i >= attempts) return fail(entered.error());
    log(fmt::format("cmux send-key enter attempt {}/{} failed: {} — retrying", i, attempts,
                    entered.error().message()));
    deps_.sleep(i * deps_.closeBaseDelay);
  }
}

// Always fails, without calling the client.
Result<std::string> Cmux::capturePane(const std::string&) {
  return fail(ErrPaneCaptureUnsupported);
}

Result<> Cmux::closeAgent(const std::string& handle) {
  // Closing acts on the whole workspace, so any surface part of the handle is dropped.
  const std::string workspace = parseCmuxPaneRef(handle).workspace;
  const int attempts = deps_.closeAttempts;
  for (int i = 1;; ++i) {
    auto closed = cmux({"close-workspace", "--workspace", workspace});
    if (closed) return {};
    const bool transport = isRetryableTransportError(closed.error());
    if (!transport) return fail(closed.error());
    // The last failed attempt logs an exhaustion line instead of a retry line and returns the
    // client's error unchanged.
    if (i >= attempts) {
      log(fmt::format("cmux close-workspace {} exhausted retries ({} attempts): {}", workspace,
                      attempts, closed.error().message()));
      return fail(closed.error());
    }
    log(fmt::format("cmux close-workspace {} attempt {}/{} failed: {} — retrying", workspace, i,
                    attempts, closed.error().message()));
    deps_.sleep(i * deps_.closeBaseDelay);
  }
}
}  // namespace orvane::runners
