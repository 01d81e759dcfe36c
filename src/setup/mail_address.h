// The check that a text is one mail address in the Internet message format
// (RFC 5322): an addr-spec ("ada@example.com") or a name-addr with a display
// name ("Ada Lovelace <ada@example.com>"), with comments and the obsolete
// phrase forms that mail programs accept, UTF-8 allowed (RFC 6532).
// Pure; linear in the input.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::setup {

struct MailAddress {
  std::string name;     // display name; empty when there is none
  std::string address;  // local-part@domain
};

// RFC 5322 caps a line at 998 characters; a longer text is no address.
inline constexpr size_t kMaxMailAddress = 998;

// Errors name what is wrong ("mail: missing @ in addr-spec").
Result<MailAddress> parseMailAddress(std::string_view text);

}  // namespace orvane::setup
