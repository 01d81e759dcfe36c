/*
 * Builds the user-facing messages for a missing terminal multiplexer or an unsupported runner
 * value; both end with the same install hint.
 */
#include "base/hints.h"

#include "base/settings.h"

namespace orvane::hints {
namespace {
std::string installHint() {
  return std::string("sudo apt install tmux  (cmux: see ") + settings::kCmuxUrl +
         "; or use zellij)";
}
}  // namespace

std::string missingMultiplexerMessage() {
  return "orvane needs cmux, tmux, or zellij (all free). " + installHint() + ". → " +
         settings::kInstallUrl;
}

std::string invalidRunnerMessage(std::string_view value) {
  // The value is quoted as given, without changing its case.
  return "runner: " + std::string(value) +
         " is not supported — use `runner: cmux`, `runner: tmux`, or `runner: zellij`. " +
         installHint();
}

}  // namespace orvane::hints
