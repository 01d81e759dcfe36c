// The console implementation of the engine's UI, used by every engine the
// program builds (the commands' and the daemon's). Stateless; it never reads
// the terminal: confirmations are answered yes, selections take the first
// option, and notices go to standard output.
#pragma once

#include "core/engine_ui.h"

namespace orvane::core {

class ConsoleUI final : public UI {
 public:
  Result<bool> confirm(const std::string& title, const std::string& detail) override;
  Result<std::string> input(const std::string& prompt, const std::string& defaultValue) override;
  Result<std::string> select(const std::string& prompt,
                             const std::vector<std::string>& options) override;
  // "Error: " / "Warning: " before error and warning notices.
  void notify(const std::string& message, const std::string& level) override;
  void setStatus(const std::string& text, const std::string& kind) override;
};

}  // namespace orvane::core
