/*
 * In test builds, millis reads a positive millisecond count from the named environment variable.
 * Otherwise it gives zero, as it does for unset, unparsable, zero or negative values.
 */
#include "base/test_hooks.h"

#include <cstdlib>

#include "base/settings.h"

namespace orvane::test_hooks {

std::chrono::milliseconds millis(const char* name) {
  if constexpr (!settings::kTestHooks) return std::chrono::milliseconds(0);
  const char* v = std::getenv(name);
  long ms = v && *v ? std::strtol(v, nullptr, 10) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : 0);
}

}  // namespace orvane::test_hooks
