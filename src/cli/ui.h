// The console side of the engine's UI, and the small prompt helpers of the
// interactive commands. cliUI is stateless and never reads the terminal: the
// engine is never interactive.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "core/ui.h"

namespace orvane::cli {

class CliUI final : public core::UI {
 public:
  Result<bool> confirm(const std::string& title, const std::string& detail) override;
  Result<std::string> input(const std::string& prompt, const std::string& defaultValue) override;
  Result<std::string> select(const std::string& prompt,
                             const std::vector<std::string>& options) override;
  void notify(const std::string& message, const std::string& level) override;
  void setStatus(const std::string& text, const std::string& kind) override;
};

// True only for an open stream whose descriptor is a character device.
bool isInteractive(std::FILE* stream);

// "y" or "yes", in any case, surrounded by any white space.
bool answeredYes(std::string_view text);

// Whether standard input is a terminal; replaceable in tests.
extern std::function<bool()> stdinIsTerminal;

}  // namespace orvane::cli
