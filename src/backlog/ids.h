// Identifiers: six-hex-character task ids from the kernel's random source,
// and the one statement of what task, list and agent ids may be, used by the
// parser, the linter, the daemon and the commands alike.
#pragma once

#include <string>
#include <string_view>

namespace orvane::backlog {

// Three random bytes as six lowercase hex characters.
std::string newID();

// `\w`: [0-9A-Za-z_], the characters of task and list ids.
constexpr bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Task and list ids are words (\w+): the parser reads no other back, and
// they end up in paths and in text typed into shells and chats.
bool isValidTaskID(std::string_view id);
bool isValidListID(std::string_view id);

// Agent ids end up as words of commands typed into chats and shells:
// [A-Za-z0-9_][A-Za-z0-9_.-]* (model names such as gpt-4.1 pass). A leading
// '-' would read as an option, a leading '.' as a hidden or parent path.
bool isValidAgentID(std::string_view id);

// What isValidAgentID asks for, for error messages.
inline constexpr std::string_view kAgentIDRule = "[A-Za-z0-9_][A-Za-z0-9_.-]*";

}  // namespace orvane::backlog
