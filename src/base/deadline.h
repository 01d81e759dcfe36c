// Deadlines on the steady clock, and poll(2) bounded by one: the one place
// where a deadline becomes a timeout in milliseconds.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>

namespace orvane::deadline {

using Clock = std::chrono::steady_clock;

inline Clock::time_point after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

// The time left until `deadline`, rounded up to whole milliseconds (a wait
// of that long does not end early); zero once it has passed.
std::chrono::milliseconds left(Clock::time_point deadline);

// The time left as poll(2)'s timeout: 0 once passed, never beyond what an
// int holds.
int pollMs(Clock::time_point deadline);

// poll(2) until something is ready or the deadline passes, retried on
// EINTR with the time that is left. Returns poll's value: > 0 ready, 0 time
// is up, < 0 failed (errno set).
int pollUntil(std::span<pollfd> fds, Clock::time_point deadline);

}  // namespace orvane::deadline
