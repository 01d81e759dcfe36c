// What the board commands share: the check that a daemon and a chat are
// there before a board is opened, the board's address and its printing.
// Stateless; single-threaded callers.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace orvane::cli {

inline constexpr std::chrono::milliseconds kDaemonWait{500};
inline constexpr std::chrono::milliseconds kControlProbeLimit{100};
inline constexpr std::chrono::milliseconds kOrchestratorProbeLimit{1000};

// GET /api/<slug>/orchestrator on 127.0.0.1:<port>: fine when the project
// is registered and its chat's router is alive (or the daemon does not
// say); otherwise the error that tells the user what to run.
Result<> requireRouterAlive(int port, const std::string& slug);

// Where a board command found its project's board.
struct BoardTarget {
  int port = 0;
  std::string slug;
};

// The common start of the board commands: the project's slug, a listening
// daemon (up to 500 ms for one that holds its control socket but does not
// listen yet), a live chat.
Result<BoardTarget> startBoardCommand();

// "http://127.0.0.1:<port>/<slug>/".
std::string boardURL(const BoardTarget& target);

// "board: <url>" on standard output: "print board URL: %w" on failure.
Result<> printBoardURL(const std::string& url);

}  // namespace orvane::cli
