#include "cli/ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace orvane::cli {

Result<bool> CliUI::confirm(const std::string&, const std::string&) { return true; }

Result<std::string> CliUI::input(const std::string&, const std::string& defaultValue) {
  return defaultValue;
}

Result<std::string> CliUI::select(const std::string&, const std::vector<std::string>& options) {
  return options.empty() ? std::string() : options.front();
}

void CliUI::notify(const std::string& message, const std::string& level) {
  if (level == "error") {
    fmt::print("Error: {}\n", message);
  } else if (level == "warning") {
    fmt::print("Warning: {}\n", message);
  } else {
    fmt::print("{}\n", message);
  }
  std::fflush(stdout);
}

void CliUI::setStatus(const std::string&, const std::string&) {}

bool isInteractive(std::FILE* stream) {
  if (stream == nullptr) return false;
  int fd = ::fileno(stream);
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool answeredYes(std::string_view text) {
  std::string t = toLowerAscii(trimSpace(text));
  return t == "y" || t == "yes";
}

std::function<bool()> stdinIsTerminal = [] { return ::isatty(0) == 1; };

}  // namespace orvane::cli
