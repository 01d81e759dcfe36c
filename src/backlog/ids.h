// Identifiers: six-hex-character task ids from the kernel's random source,
// and the rule for agent ids.
#pragma once

#include <string>
#include <string_view>

namespace orvane::backlog {

// Three random bytes as six lowercase hex characters.
std::string newID();

// Agent ids end up as words of commands typed into chats and shells:
// [A-Za-z0-9_][A-Za-z0-9_.-]* (model names such as gpt-4.1 pass). A leading
// '-' would read as an option, a leading '.' as a hidden or parent path.
bool isValidAgentID(std::string_view id);

// What isValidAgentID asks for, for error messages.
inline constexpr std::string_view kAgentIDRule = "[A-Za-z0-9_][A-Za-z0-9_.-]*";

}  // namespace orvane::backlog
