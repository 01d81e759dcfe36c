// Time-outs that test builds (settings::kTestHooks) take from the
// environment, so that tests see expiries and checks in seconds instead of
// minutes. The shipped program reads none of them.
#pragma once

#include <chrono>

namespace orvane::test_hooks {

// The environment variable `name` as milliseconds; zero (keep the default)
// when unset, not a positive number, or in a build without test hooks.
std::chrono::milliseconds millis(const char* name);

}  // namespace orvane::test_hooks
