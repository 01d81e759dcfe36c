/*
 * Table tests that pin the exact output of quote, split and join, the trim helpers, slugify,
 * nameSlug and findControlChar, including invalid UTF-8 and C1 bytes. Each failure prints its
 * input, quoted where it may hold controls.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"ÉCOLE — ok", "\"ÉCOLE — ok\""},
      {"\xc3(", R"("\xc3(")"},                  // invalid UTF-8
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format, astral)
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Strings, SplitJoinRoundTrip) {
  // Inputs with empty, trailing and repeated separators all come back unchanged after split then
  // join.
  for (std::string s : {"", "a", "a\n", "\n\n", "a\r\nb\n\nc"}) {
    auto parts = split(s, '\n');
    EXPECT_EQ(join(parts, "\n"), s);
  }
  EXPECT_EQ(split("a\n", '\n').size(), 2u);
}

TEST(Strings, Trimming) {
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trim("--a-b--", "-"), "a-b");
  EXPECT_EQ(trim("---", "-"), "");
  EXPECT_EQ(toLowerAscii("AbC-É"), "abc-É");
}

TEST(Strings, Slugify) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Fix login — ÉCOLE #2", "fix-login-ecole-2"},
      {"***", ""},
      {"", ""},
      {"  Ünïcödé  Straße ", "unicode-stra-e"},
      {"ﬁle №5", "file-no5"},
      {"a\xff"
       "b",
       "a-b"},
      {"--Already--slugged--", "already-slugged"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

TEST(Strings, NameSlugKeepsCaseAndOnlyNameCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"k3x9q2 - shop: Fix login", "k3x9q2-shop-Fix-login"},
      {"a.b:c\td--e_f", "a-b-c-d-e_f"},
      // Terminal controls of a title cloned from elsewhere never reach a name.
      {"a1 - x: Fix\x1b[31m red\x07 \x01"
       "\x7f\xc2\x9b"
       "2J \x9b",
       "a1-x-Fix-31m-red-2J"},
      {"Écran #{pane_id} $(rm)", "Ecran-pane_id-rm"},
      {".::..", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameSlug(c.in), c.want) << quote(c.in);
  }
}

TEST(Strings, FindControlChar) {
  struct Case {
    std::string in;
    LineBreaks breaks;
    std::string want;  // describe(), or "" for none
  };
  const Case cases[] = {
      {"plain text, with\ttabs and ünïcödé — $(x) `y`", LineBreaks::Refuse, ""},
      {"", LineBreaks::Refuse, ""},
      {"hi \x03 there", LineBreaks::Refuse, R"(control character "\x03" at byte 3)"},
      {"\x1b[201~rm -rf", LineBreaks::Refuse, R"(control character "\x1b" at byte 0)"},
      {"bell\x07", LineBreaks::Refuse, R"(control character "\a" at byte 4)"},
      {"del\x7f", LineBreaks::Refuse, R"(control character "\x7f" at byte 3)"},
      {"one\ntwo", LineBreaks::Refuse, R"(control character "\n" at byte 3)"},
      {"one\r\ntwo", LineBreaks::Allow, ""},
      {"one\ntwo\x04", LineBreaks::Allow, R"(control character "\x04" at byte 7)"},
      // C1 as UTF-8 (U+009B, CSI) and as a lone byte.
      {"a\xc2\x9b"
       "2J",
       LineBreaks::Refuse, R"(control character "\u009b" at byte 1)"},
      {"ab\x9b"
       "2J",
       LineBreaks::Refuse, R"(control character "\x9b" at byte 2)"},
      {"\xc2\x85", LineBreaks::Allow, R"(control character "\u0085" at byte 0)"},
      // Other invalid bytes and printable Latin-1 are not controls.
      {"\xff\xa0 \xc2\xa0", LineBreaks::Refuse, ""},
      {"\xc3\x9b", LineBreaks::Refuse, ""},  // Û: its second byte is no lone 0x9B
  };
  for (const auto& c : cases) {
    auto found = findControlChar(c.in, c.breaks);
    EXPECT_EQ(found ? describe(*found) : "", c.want) << quote(c.in);
  }
}

}  // namespace
}  // namespace orvane
