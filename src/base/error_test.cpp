/*
 * Tests the error type's wrapping, identity checks, errno texts and Result values.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane {
namespace {

const Error ErrSentinel("task not found or not in an active state");

TEST(Error, WrapPrefixesContextAndKeepsIdentity) {
  // Two wraps add two prefixes, outermost first, and the sentinel is still found through both.
  Error wrapped = ErrSentinel.wrap("resolve").wrap("review k3x9q2");
  EXPECT_EQ(wrapped.message(), "review k3x9q2: resolve: task not found or not in an active state");
  EXPECT_TRUE(errors::is(wrapped, ErrSentinel));
  EXPECT_TRUE(errors::is(ErrSentinel, ErrSentinel));
  // Same text, different error: identity, not text, decides.
  EXPECT_FALSE(errors::is(Error(ErrSentinel.message()), ErrSentinel));
  EXPECT_FALSE(errors::is(Error("other"), ErrSentinel));
}

TEST(Error, CustomTextKeepsTheCause) {
  // The custom text replaces the cause's text entirely, yet errors::is still reaches the cause.
  Error e(std::string("parse failed badly"), ErrSentinel);
  EXPECT_EQ(e.message(), "parse failed badly");
  EXPECT_TRUE(errors::is(e, ErrSentinel));
}

TEST(Error, ErrnoTextsAreLowerCaseAndFindable) {
  Error e = Error::fromErrno(ENOENT).wrap("read /x");
  EXPECT_EQ(e.message(), "read /x: no such file or directory");
  EXPECT_TRUE(errors::isNotExist(e));
  EXPECT_EQ(errors::errnoOf(Error("plain")), 0);
  // Only the first letter of EACCES's system text is lowered.
  EXPECT_EQ(Error::fromErrno(EACCES).message(), "permission denied");
}

TEST(Error, ResultsCarryValuesOrErrors) {
  auto ok = []() -> Result<int> { return 7; }();
  // fail returns std::unexpected, which converts to any Result type.
  auto bad = []() -> Result<int> { return fail("nope"); }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace orvane
