/*
 * Tells the prompts whether a stream counts as interactive (its descriptor is a character device)
 * and whether standard input is a terminal.
 */
#include "cli/ui.h"

#include <sys/stat.h>
#include <unistd.h>

namespace orvane::cli {

bool isInteractive(std::FILE* stream) {
  if (stream == nullptr) return false;
  int fd = ::fileno(stream);
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

std::function<bool()> stdinIsTerminal = [] { return ::isatty(0) == 1; };

}  // namespace orvane::cli
