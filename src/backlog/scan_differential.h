// Checks that the hand-written matchers agree with the grammar's RE2
// patterns on one line; used by the unit tests and the fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace orvane::backlog::scan {

// Empty when they agree, else a description of the first disagreement.
std::string differential(std::string_view line);

}  // namespace orvane::backlog::scan
