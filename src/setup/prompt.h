// Line-oriented questions at the terminal for init's wizard and uninstall's
// confirmation. The streams are borrowed; one reader per input stream, so
// that its buffer is not lost between questions.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::setup {

class LineReader {
 public:
  static constexpr size_t kMaxLine = 4096;

  explicit LineReader(std::FILE* in) : in_(in) {}

  // The next line without its newline; nothing at the end of input or on a
  // read error. Bytes past kMaxLine are dropped (a typed answer is short).
  std::optional<std::string> readLine();

 private:
  std::FILE* in_;
};

// Writes "<question> [<default>]: ", reads one line and returns it trimmed,
// or the default when it is empty (end of input included).
std::string promptLine(LineReader& in, std::FILE* out, const std::string& question,
                       const std::string& defaultValue);

// promptLine with the defaults joined by ", "; the answer split at ',' with
// every item trimmed and empty items dropped; the defaults when none is left.
std::vector<std::string> promptList(LineReader& in, std::FILE* out, const std::string& question,
                                    const std::vector<std::string>& defaults);

// "y" or "yes", in any case, surrounded by any white space.
bool answeredYes(std::string_view text);

}  // namespace orvane::setup
