// Task identifiers: six-hex-character ids from the kernel's random source.
#pragma once

#include <string>

namespace orvane::backlog {

// Three random bytes as six lowercase hex characters.
std::string newID();

}  // namespace orvane::backlog
