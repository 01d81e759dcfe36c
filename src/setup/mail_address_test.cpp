/*
 * Table tests for parseMailAddress: accepted texts with the expected display name and address, and
 * rejected texts with the exact error message.
 */
#include "setup/mail_address.h"

#include <gtest/gtest.h>

namespace orvane::setup {
namespace {

// Quoted local parts lose their quotes, domain literals keep their brackets, and a comment gives
// the name only when it follows a bare address.
TEST(MailAddress, AcceptsSingleAddressesInTheirUsualForms) {
  struct Case {
    std::string text, name, address;
  };
  const Case cases[] = {
      {"ada@example.com", "", "ada@example.com"},
      {"Ada Lovelace <ada@example.com>", "Ada Lovelace", "ada@example.com"},
      {"\"Lovelace, Ada\" <ada@example.com>", "Lovelace, Ada", "ada@example.com"},
      {"Ada Q. Lovelace <ada@example.com>", "Ada Q. Lovelace", "ada@example.com"},
      {"<ada@example.com>", "", "ada@example.com"},
      {"ada@example.com (Ada)", "Ada", "ada@example.com"},
      {"first.last+tag@sub.example.org", "", "first.last+tag@sub.example.org"},
      {"\"odd local\"@example.com", "", "odd local@example.com"},
      {"user@[192.0.2.1]", "", "user@[192.0.2.1]"},
      {"user@localhost", "", "user@localhost"},
      {"Zoë <zoë@exämple.com>", "Zoë", "zoë@exämple.com"},
      {"Ada (the first) <ada@example.com>", "Ada", "ada@example.com"},
  };
  for (const auto& c : cases) {
    auto r = parseMailAddress(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->name, c.name) << c.text;
    EXPECT_EQ(r->address, c.address) << c.text;
  }
}

// Many malformed bare addresses, such as "ada@", "ada..b@…", a bad domain literal or invalid
// UTF-8, report "missing @". The addr-spec attempt fails and is undone, and the phrase fallback
// then stops at the '@'.
TEST(MailAddress, RejectsEverythingElse) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "mail: no address"},
      {"ada", "mail: missing @ in addr-spec"},
      {"ada@", "mail: missing @ in addr-spec"},
      {"@example.com", "mail: missing word in phrase: mail: invalid string"},
      {"ada@example.com, bob@example.com", "mail: expected single address"},
      {"ada@example.com bob", "mail: expected single address"},
      {"ada@exa\nmple.com", "mail: expected single address"},
      {"ada\n@example.com", "mail: missing @ in addr-spec"},
      {"Ada <ada@example.com", "mail: unclosed angle-addr"},
      {"ada..b@example.com", "mail: missing @ in addr-spec"},
      {"ada@example..com", "mail: missing @ in addr-spec"},
      {"ada@[not-an-ip]", "mail: missing @ in addr-spec"},
      {"\"Ada Lovelace\" ada@example.com", "mail: no angle-addr"},
      {"\"unclosed@example.com", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"Team: ada@example.com;", "mail: group addresses are not a single address"},
      {"ada@example.com (open", "mail: misformatted parenthetical comment"},
      {std::string("ada@ex\xff.com"), "mail: missing @ in addr-spec"},
      {std::string(990, 'a') + "@example.com", "mail: longer than 998 characters"},
  };
  for (const auto& c : cases) {
    auto r = parseMailAddress(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orvane::setup
