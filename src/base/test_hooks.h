// Time-outs that test builds (settings::kTestHooks) take from the
// environment, so that tests see expiries and checks in seconds instead of
// minutes: the daemon's action-queue lease and review acknowledgement
// (ORVANE_TEST_LEASE_MS, ORVANE_TEST_REVIEW_ACK_MS) and the router's long
// poll (ORVANE_TEST_POLL_WAIT_MS). The shipped program reads none of them.
#pragma once

#include <chrono>

namespace orvane::test_hooks {

// The environment variable `name` as milliseconds; zero (keep the default)
// when unset, not a positive number, or in a build without test hooks.
std::chrono::milliseconds millis(const char* name);

}  // namespace orvane::test_hooks
