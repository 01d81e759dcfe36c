/*
 * Checks KeyDecoder in two ways: a table of byte strings with the key names each must produce
 * after feed() then flush(), and a sequence of partial feeds showing what is held and when it is
 * released.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>

namespace orvane::tui {
namespace {

// Reduces keys to their names so results compare against plain string lists.
std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.name);
  return out;
}

TEST(Keys, DecodesTheKeysTheBoardUses) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB", {"up", "down"}},  // application cursor mode
      {"\r", {"enter"}},
      {"\n", {"enter"}},
      {"\x03", {"ctrl+c"}},
      {"kjqNnad?", {"k", "j", "q", "N", "n", "a", "d", "?"}},
      {"\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[1~\x1b[4~",
       {"pgup", "pgdown", "home", "end", "home", "end"}},
      {"\x1b[1;2C\x1b[1;5A", {"shift+right", "ctrl+up"}},
      {"\x1b[110;2u", {"shift+n"}},  // keyboards that report modifiers
      {"\x1b[27u", {"esc"}},
      {"\x04\x15 ", {"ctrl+d", "ctrl+u", " "}},
      {"\x7f\t", {"backspace", "tab"}},
      {"é❯", {"é", "❯"}},
      {"\x1bx", {"alt+x"}},
      // Answers to terminal queries and unknown sequences are dropped whole.
      {"\x1b[?62;22c", {}},
      {"\x1b]11;rgb:0000/0000/0000\x07k", {"k"}},
      {"\x1b[200~", {}},
  };
  for (const auto& c : cases) {
    // A fresh decoder per case keeps held bytes from one case out of the next; the flush appends
    // any keys the decoder held back.
    KeyDecoder d;
    auto got = names(d.feed(c.bytes));
    auto rest = names(d.flush());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, c.keys) << testing::PrintToString(c.bytes);
  }
}

TEST(Keys, HoldsIncompleteInputUntilTheRestOrAFlush) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(names(d.feed("[A")), std::vector<std::string>{"up"});
  EXPECT_FALSE(d.pending());

  // The first two of three UTF-8 bytes yield nothing; the third byte completes the character, and
  // the q after it decodes in the same call.
  EXPECT_TRUE(d.feed("\xe2\x9d").empty());  // half of "❯"
  EXPECT_EQ(names(d.feed("\xafq")), (std::vector<std::string>{"❯", "q"}));

  // A lone ESC is the escape key once nothing follows in time.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(names(d.flush()), std::vector<std::string>{"esc"});
  // Two ESCs decode to one esc at once; the second is held as a possible sequence start until the
  // flush.
  EXPECT_EQ(names(d.feed("\x1b\x1b")), std::vector<std::string>{"esc"});
  EXPECT_EQ(names(d.flush()), std::vector<std::string>{"esc"});
}

}  // namespace
}  // namespace orvane::tui
