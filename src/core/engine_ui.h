// The engine's only channel to the user. Engine operations ask and report
// through it; the console implementation never blocks on input.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::core {

class UI {
 public:
  virtual ~UI() = default;
  virtual Result<bool> confirm(const std::string& title, const std::string& detail) = 0;
  virtual Result<std::string> input(const std::string& prompt, const std::string& defaultValue) = 0;
  virtual Result<std::string> select(const std::string& prompt,
                                     const std::vector<std::string>& options) = 0;
  // level is "info", "warning" or "error".
  virtual void notify(const std::string& message, const std::string& level) = 0;
  virtual void setStatus(const std::string& text, const std::string& kind) = 0;
};

}  // namespace orvane::core
