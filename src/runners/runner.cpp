/*
 * Holds what every runner shares. Base versions of the optional methods report that they are
 * unsupported, or that the runner cannot tell. A default exec runs client programs, and
 * withDefaults fills in missing dependencies. runCmd turns one ExecResult into trimmed output or a
 * worded error. The line check collapses a message to one line and refuses control bytes, and a
 * factory builds a runner by kind.
 */
#include "runners/runner.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "runners/cmux.h"
#include "runners/tmux.h"
#include "runners/zellij.h"

namespace orvane::runners {

const Error ErrAgentNotFound("agent not found");
const Error ErrPaneCaptureUnsupported("pane capture not supported by this runner");
const Error ErrSplitSendUnsupported("typing without Enter not supported by this runner");
const Error ErrUntypableText("text a terminal would act on rather than show");

Result<> Runner::typeText(const std::string&, const std::string&) {
  return fail(ErrSplitSendUnsupported);
}
Result<> Runner::pressEnter(const std::string&) { return fail(ErrSplitSendUnsupported); }
std::optional<bool> Runner::shellAtPrompt(const std::string&) { return std::nullopt; }

ExecResult defaultExec(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::run(argv, {.timeout = std::chrono::seconds(10)});
  // The program could not be run: out and err stay empty, and the run error is carried with exit
  // code -1.
  if (!out) return {.exitCode = -1, .runError = out.error()};
  return {.out = std::move(out->out), .err = std::move(out->err), .exitCode = out->exitCode};
}

// Takes `deps` by value, so the caller's copy is untouched. The logger is left empty when missing,
// and runCmd then logs nothing.
Deps withDefaults(Deps deps) {
  if (!deps.exec) deps.exec = defaultExec;
  if (deps.closeAttempts <= 0) deps.closeAttempts = 3;
  if (deps.closeBaseDelay <= std::chrono::milliseconds::zero()) {
    deps.closeBaseDelay = std::chrono::milliseconds(500);
  }
  if (!deps.sleep) deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!deps.getenv) {
    // An unset variable and an empty one both read as "".
    deps.getenv = [](const std::string& name) {
      const char* value = std::getenv(name.c_str());
      return std::string(value ? value : "");
    };
  }
  return deps;
}

Result<std::string> runCmd(const ExecFunc& exec, const Logger& logger, const std::string& name,
                           const std::vector<std::string>& args) {
  ExecResult r = exec(name, args);
  const std::string first = args.empty() ? "" : args.front();
  // The run error is checked before the exit code, because a run failure also sets exitCode to -1.
  // Its message is wrapped with the program and first argument, e.g. "tmux kill-session: …".
  if (r.runError) {
    if (logger)
      logger(fmt::format("{} {} exec error: {}", name, join(args, " "), r.runError->message()));
    return fail(r.runError->wrap(fmt::format("{} {}", name, first)));
  }
  if (r.exitCode != 0) {
    if (logger) {
      logger(fmt::format("{} {} failed: code={} stdout={} stderr={}", name, join(args, " "),
                         r.exitCode, r.out, r.err));
    }
    // Stderr is preferred and stdout used when stderr is blank. Exit 2 with stdout " only stdout
    // \n" gives "tmux out failed: only stdout". If both are blank, the message ends right after
    // "failed: ".
    auto detail = trimSpace(r.err);
    if (detail.empty()) detail = trimSpace(r.out);
    return fail(fmt::format("{} {} failed: {}", name, first, detail));
  }
  return std::string(trimSpace(r.out));
}

std::string collapseNewlines(std::string_view text) {
  std::string out;
  size_t start = 0;
  // The `<=` lets the last piece after the final separator be read. Then `start` becomes size()+1
  // and the loop ends. For "a\r\nb", the empty piece between \r and \n is dropped, giving "a b";
  // "\r\n" alone gives "".
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

Result<std::string> typableLine(std::string_view text) {
  std::string line = collapseNewlines(text);
  if (auto c = findControlChar(line)) {
    // Wraps ErrUntypableText, so callers can match it by identity while the message names the
    // offending byte.
    return fail(Error(fmt::format("refusing to type into a pane: the text holds {}, which a "
                                  "terminal would act on rather than show",
                                  describe(*c)),
                      ErrUntypableText));
  }
  return line;
}

Result<std::unique_ptr<Runner>> newRunner(std::string_view kind, Deps deps) {
  if (kind == "cmux") return std::unique_ptr<Runner>(std::make_unique<Cmux>(std::move(deps)));
  if (kind == "tmux") return std::unique_ptr<Runner>(std::make_unique<Tmux>(std::move(deps)));
  if (kind == "zellij") return std::unique_ptr<Runner>(std::make_unique<Zellij>(std::move(deps)));
  // Any other kind, including an empty one, fails and names the quoted kind.
  return fail(fmt::format("unknown runner kind: {}", quote(kind)));
}

}  // namespace orvane::runners
