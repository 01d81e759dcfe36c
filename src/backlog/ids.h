// Identifiers and slugs: six-hex-character ids from the kernel's random
// source, and the ASCII slugs used in branch and worktree names.
#pragma once

#include <string>
#include <string_view>

namespace orvane::backlog {

// Three random bytes as six lowercase hex characters.
std::string newID();

// NFKD, nonspacing marks dropped, lower case, runs of anything but [a-z0-9]
// collapsed to one '-', '-' trimmed: "Fix login — ÉCOLE #2" → "fix-login-ecole-2".
std::string slugify(std::string_view text);

}  // namespace orvane::backlog
