#include "cli/ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"

namespace orvane::cli {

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
