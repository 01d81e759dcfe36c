/*
 * Tests the prompt helpers: which answers count as yes, and that isInteractive accepts a character
 * device but rejects a regular file and a null stream.
 */
#include "cli/ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_support.h"

namespace orvane::cli {
namespace {

TEST(Prompts, AnsweredYes) {
  for (auto yes : {"y", "Y", " yes\n", "YES"}) EXPECT_TRUE(answeredYes(yes)) << yes;
  // The empty string, prefixes of yes and longer words that only start with it are all rejected.
  for (auto no : {"", "n", "yess", "ye", "no"}) EXPECT_FALSE(answeredYes(no)) << no;
}

TEST(Prompts, IsInteractiveOnlyForCharacterDevices) {
  testing::TempDir dir;
  std::FILE* file = std::fopen(dir.write("f", "x").c_str(), "r");
  EXPECT_FALSE(isInteractive(file));
  std::fclose(file);
  EXPECT_FALSE(isInteractive(nullptr));
  std::FILE* null = std::fopen("/dev/null", "r");  // a character device
  EXPECT_TRUE(isInteractive(null));
  std::fclose(null);
}

}  // namespace
}  // namespace orvane::cli
