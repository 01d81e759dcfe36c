// The router's long-poll of GET actions: with ?wait=<seconds> the request is
// held until a lease would deliver something (an action queued, a lease or
// confirmation running out), the wait ends, or the client or the server goes
// away; then it is answered as any poll. A held poll keeps the router alive.
// Runs on the request's thread; it holds no lock while it waits.
#pragma once

#include <chrono>

#include "base/error.h"
#include "server/server.h"

namespace orvane::server {

inline constexpr std::chrono::seconds kMaxPollWait{25};

// The requested wait: zero without the parameter, at most kMaxPollWait.
// Error: "invalid wait %q: seconds expected" for anything but a
// non-negative number.
Result<std::chrono::milliseconds> pollWait(const Request& r);

enum class PollHold { Ready, ClientGone };

// Holds the poll for up to `wait` (nothing to hold for a zero wait or a
// writer that cannot wait). ClientGone: the client hung up or the server
// is stopping, and nothing should be leased to it.
PollHold holdPoll(const Server& s, ResponseWriter& w, ProjectState& p,
                  std::chrono::milliseconds wait);

}  // namespace orvane::server
