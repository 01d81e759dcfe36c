#include "backlog/ids.h"

#include "base/random.h"

namespace orvane::backlog {

std::string newID() { return randomHex(3); }

bool isValidAgentID(std::string_view id) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (id.empty() || !word(id.front())) return false;
  for (char c : id) {
    if (!word(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace orvane::backlog
