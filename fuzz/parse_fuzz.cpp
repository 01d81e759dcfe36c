// Fuzzes the backlog parser on in-memory files. Beyond not crashing, a parse
// must only ever add ids to lines, the file it writes back must parse again
// without further changes, and the fast matchers must agree with the
// grammar's patterns.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backlog/parser.h"
#include "backlog/scan_differential.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The hand-written matchers must agree with the patterns on every line.
  for (auto line : orvane::splitView(input, '\n')) {
    if (!orvane::backlog::scan::differential(line).empty()) std::abort();
  }
  auto first = orvane::backlog::parseContent(input, nullptr);
  if (!first || !first->changed) return 0;
  auto before = orvane::splitView(input, '\n');
  auto after = orvane::splitView(first->content, '\n');
  if (before.size() != after.size()) std::abort();
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i] && after[i].find("id:") == std::string_view::npos) std::abort();
  }
  auto second = orvane::backlog::parseContent(first->content, nullptr);
  if (!second || second->changed) std::abort();
  if (second->file.totalCount != first->file.totalCount) std::abort();
  return 0;
}
