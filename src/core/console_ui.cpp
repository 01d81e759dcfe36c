/*
 * Answers every UI request without reading input: confirm says yes, input returns the default, and
 * select returns the first option. Notices print to standard output with a prefix that depends on
 * the level.
 */
#include "core/console_ui.h"

#include <fmt/format.h>

#include <cstdio>

namespace orvane::core {

Result<bool> ConsoleUI::confirm(const std::string&, const std::string&) { return true; }

Result<std::string> ConsoleUI::input(const std::string&, const std::string& defaultValue) {
  return defaultValue;
}

Result<std::string> ConsoleUI::select(const std::string&, const std::vector<std::string>& options) {
  // With no options, the result is an empty string rather than an error.
  return options.empty() ? std::string() : options.front();
}

void ConsoleUI::notify(const std::string& message, const std::string& level) {
  if (level == "error") {
    fmt::print("Error: {}\n", message);
  } else if (level == "warning") {
    fmt::print("Warning: {}\n", message);
  } else {
    fmt::print("{}\n", message);
  }
  // Flushed so each notice appears at once.
  std::fflush(stdout);
}

void ConsoleUI::setStatus(const std::string&, const std::string&) {}

}  // namespace orvane::core
