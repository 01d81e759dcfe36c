// The backlog linter: the strict counterpart of the forgiving parser. It reads
// a backlog line by line and reports, with a stable code, every construct the
// parser would drop, misread or reject. It never changes the file and shares
// no code with the parser. All functions are pure apart from lint()'s read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::backlog {

enum class Severity { Error, Warning };

// "error" or "warning".
std::string_view severityName(Severity severity);

struct Diagnostic {
  Severity severity = Severity::Error;
  int line = 0;  // 1-based; 0 when the finding belongs to no single line
  std::string code;
  std::string message;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// A listing longer than this helps nobody, and a pathological file (50 MB of
// `###` lines) would otherwise cost gigabytes.
inline constexpr size_t kMaxDiagnostics = 100000;

// The diagnostics of a backlog's text: the front matter's first, then the
// body's, each in line order. Any byte sequence is accepted. Past
// kMaxDiagnostics findings are only counted, in one final diagnostic coded
// too-many-diagnostics that is an error when any of them is.
std::vector<Diagnostic> lintContent(std::string_view content);

// Reads and lints the file; the only error is "read <path>: <cause>".
Result<std::vector<Diagnostic>> lint(const std::string& path);

bool hasErrors(const std::vector<Diagnostic>& diagnostics);

// The `lint` command's report for `path`: "<path>: ok" alone, or one line per
// diagnostic followed by the error and warning counts.
std::string formatReport(std::string_view path, const std::vector<Diagnostic>& diagnostics);

}  // namespace orvane::backlog
