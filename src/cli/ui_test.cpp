#include "cli/ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/testsupport.h"

namespace orvane::cli {
namespace {

TEST(CliUI, AnswersWithoutAsking) {
  CliUI ui;
  EXPECT_TRUE(*ui.confirm("Approve task?", "k3x9q2"));
  EXPECT_EQ(*ui.input("Name", "default"), "default");
  EXPECT_EQ(*ui.select("Pick", {"a", "b"}), "a");
  EXPECT_EQ(*ui.select("Pick", {}), "");
}

TEST(CliUI, NoticesArePrefixedByLevel) {
  CliUI ui;
  ::testing::internal::CaptureStdout();
  ui.notify("careful", "warning");
  ui.notify("broken", "error");
  ui.notify("done", "info");
  ui.notify("odd", "Warning");
  ui.setStatus("ignored", "info");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: careful\nError: broken\ndone\nodd\n");
}

TEST(Prompts, AnsweredYes) {
  for (auto yes : {"y", "Y", " yes\n", "YES"}) EXPECT_TRUE(answeredYes(yes)) << yes;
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
