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

}  // namespace
}  // namespace orvane
