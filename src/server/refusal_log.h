// Debug-log lines for refused requests and connections, at most one a
// second for each cause: whoever can reach the daemon (a web page, another
// user) can send refusals at will, and must not fill the disk with them.
// A line after a quiet spell counts the ones left out. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/debuglog.h"

namespace orvane::server {

class RefusalLog {
 public:
  // Writes "level=warn component=server event=refused <fields>" unless a
  // line of the same `cause` went out less than a second ago.
  template <class... Args>
  void write(const Logger& logger, std::string_view cause, fmt::format_string<Args...> format,
             Args&&... args) {
    if (!logger) return;
    size_t skipped = 0;
    {
      std::lock_guard lock(mu_);
      // Causes may carry what the sender chose (an origin): their number
      // is bounded by forgetting them all now and then.
      if (causes_.size() >= kMaxCauses && !causes_.contains(cause)) causes_.clear();
      auto& c = causes_[std::string(cause)];
      auto now = std::chrono::steady_clock::now();
      if (c.logged && now - *c.logged < std::chrono::seconds(1)) {
        ++c.skipped;
        return;
      }
      c.logged = now;
      skipped = std::exchange(c.skipped, 0);
    }
    std::string fields = fmt::format(format, std::forward<Args>(args)...);
    if (skipped > 0) fields += fmt::format(" (and {} more since the last line)", skipped);
    dbg::warn(logger, "server", "refused", "{}", fields);
  }

 private:
  static constexpr size_t kMaxCauses = 64;
  struct Cause {
    std::optional<std::chrono::steady_clock::time_point> logged;
    size_t skipped = 0;
  };
  std::mutex mu_;
  std::map<std::string, Cause, std::less<>> causes_;
};

}  // namespace orvane::server
