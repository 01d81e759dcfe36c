// Pieces shared by the two halves of the linter, the front matter checks and
// the body checks. Internal to lint*.cpp; the contract is lint.h.
#pragma once

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/lint.h"
#include "base/strings.h"

namespace orvane::backlog::linter {

// Walks a text line by line, split at '\n', without building a line table:
// a 50 MB file of empty lines must not cost a vector of 50 million views.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    if (number_ < std::numeric_limits<int>::max()) ++number_;  // a >2 GiB text stays defined
    size_t nl = text_.find('\n', pos_);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text_.substr(pos_);
      done_ = true;
    } else {
      line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    return line;
  }

  // The number of the line last returned by next().
  [[nodiscard]] int number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int number_ = 0;
  bool done_ = false;
};

// Collects findings in order. Past kMaxDiagnostics it only counts them, and
// formats no message, so a pathological file costs neither memory nor time.
class Reporter {
 public:
  template <class... Args>
  void error(int line, const char* code, fmt::format_string<Args...> message, Args&&... args) {
    add(Severity::Error, line, code, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(int line, const char* code, fmt::format_string<Args...> message, Args&&... args) {
    add(Severity::Warning, line, code, message, std::forward<Args>(args)...);
  }

  // The findings kept, followed by a too-many-diagnostics summary of the
  // others when there were any.
  std::vector<Diagnostic> take();

 private:
  template <class... Args>
  void add(Severity severity, int line, const char* code, fmt::format_string<Args...> message,
           Args&&... args) {
    if (kept_.size() < kMaxDiagnostics) {
      kept_.push_back({severity, line, code, fmt::format(message, std::forward<Args>(args)...)});
    } else {
      ++(severity == Severity::Error ? droppedErrors_ : droppedWarnings_);
    }
  }

  std::vector<Diagnostic> kept_;
  size_t droppedErrors_ = 0;
  size_t droppedWarnings_ = 0;
};

// Splits at the first ':' into trimmed key and trimmed value; nullopt without one.
inline std::optional<std::pair<std::string_view, std::string_view>> splitKeyValue(
    std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trimSpace(s.substr(0, colon)), trimSpace(s.substr(colon + 1))};
}

// Checks the front matter: the lines after the one `lines` returned last (the
// opening `---`), up to but not including line `closing`.
void checkFrontMatter(Lines lines, int closing, Reporter& report);

}  // namespace orvane::backlog::linter
