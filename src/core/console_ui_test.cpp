/*
 * Checks that ConsoleUI answers without asking and prefixes notices by exact level.
 */
#include "core/console_ui.h"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

TEST(ConsoleUI, AnswersWithoutAsking) {
  ConsoleUI ui;
  EXPECT_TRUE(*ui.confirm("Approve task?", "k3x9q2"));
  EXPECT_EQ(*ui.input("Name", "default"), "default");
  EXPECT_EQ(*ui.select("Pick", {"a", "b"}), "a");
  EXPECT_EQ(*ui.select("Pick", {}), "");
}

TEST(ConsoleUI, NoticesArePrefixedByLevel) {
  ConsoleUI ui;
  ::testing::internal::CaptureStdout();
  ui.notify("careful", "warning");
  ui.notify("broken", "error");
  ui.notify("done", "info");
  // The level match is case-sensitive, so "Warning" prints with no prefix; setStatus prints
  // nothing.
  ui.notify("odd", "Warning");
  ui.setStatus("ignored", "info");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: careful\nError: broken\ndone\nodd\n");
}

}  // namespace
}  // namespace orvane::core
