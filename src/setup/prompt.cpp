/*
 * Reads one answer line at a time from a borrowed stream and turns it into a value, a default, a
 * list or a yes/no check.
 */
#include "setup/prompt.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace orvane::setup {

std::optional<std::string> LineReader::readLine() {
  if (in_ == nullptr) return std::nullopt;
  std::string line;
  bool any = false;
  // getc reads one byte at a time, so nothing after the newline is consumed, and the next question
  // starts at the next line.
  for (int c; (c = std::getc(in_)) != EOF;) {
    any = true;
    if (c == '\n') return line;
    // Bytes past kMaxLine are read but not kept, so the rest of a long line does not spill into
    // the next answer.
    if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
  }
  // An empty line "\n" returns "", while end of input with nothing read returns nothing.
  if (!any) return std::nullopt;
  return line;
}

std::string promptLine(LineReader& in, std::FILE* out, const std::string& question,
                       const std::string& defaultValue) {
  fmt::print(out, "{} [{}]: ", question, defaultValue);
  // The question must be flushed before the read can block.
  std::fflush(out);
  std::string answer(trimSpace(in.readLine().value_or("")));
  return answer.empty() ? defaultValue : answer;
}

std::vector<std::string> promptList(LineReader& in, std::FILE* out, const std::string& question,
                                    const std::vector<std::string>& defaults) {
  std::string answer = promptLine(in, out, question, join(defaults, ", "));
  std::vector<std::string> items;
  for (auto item : splitView(answer, ',')) {
    item = trimSpace(item);
    if (!item.empty()) items.emplace_back(item);
  }
  // An answer of only commas or spaces gives the defaults, just like an empty answer.
  return items.empty() ? defaults : items;
}

bool answeredYes(std::string_view text) {
  std::string t = toLowerAscii(trimSpace(text));
  return t == "y" || t == "yes";
}

}  // namespace orvane::setup
