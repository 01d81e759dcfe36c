// The two install-hint messages shared by the start-up checks and the
// backlog parser.
#pragma once

#include <string>
#include <string_view>

namespace orvane::hints {

// "orvane needs cmux, tmux, or zellij (all free). " + install hint + ...
std::string missingMultiplexerMessage();

// "runner: <value> is not supported — use ..." + install hint.
std::string invalidRunnerMessage(std::string_view value);

}  // namespace orvane::hints
