/*
 * Makes new task ids and checks the shape of task, list and agent ids.
 */
#include "backlog/ids.h"

#include "base/random.h"

namespace orvane::backlog {

std::string newID() { return randomHex(3); }

namespace {
bool isWord(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!isWordChar(c)) return false;
  }
  return true;
}
}  // namespace

bool isValidTaskID(std::string_view id) { return isWord(id); }

bool isValidListID(std::string_view id) { return isWord(id); }

bool isValidAgentID(std::string_view id) {
  // Only the first character is held to \w: "gpt-4.1" passes, while "-x" and ".x" fail.
  if (id.empty() || !isWordChar(id.front())) return false;
  for (char c : id) {
    if (!isWordChar(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace orvane::backlog
