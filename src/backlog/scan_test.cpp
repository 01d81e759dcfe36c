/*
 * Tests the matchers against their RE2 patterns through differential on hand-picked edge cases,
 * then checks a few exact results.
 */
#include "backlog/scan.h"

#include <gtest/gtest.h>

#include "backlog/scan_differential.h"

namespace orvane::backlog::scan {
namespace {

// The hand-written matchers against the RE2 patterns they stand for, on the
// shapes where leftmost-first, lazy and greedy parts interact.
TEST(Scan, AgreesWithThePatterns) {
  // The inputs include near misses such as "x <!-- y" with no closing marker, nested openers, a
  // bare "\r" after the status, and key values cut short by a character outside their class.
  const char* lines[] = {
      "- [ ] a",
      "- [ ]  ",
      "- [ ] ",
      "- [ ]\t\tx",
      "- [x]x",
      "- [?]   b  ",
      "- [~]\r",
      "- [ ]\r\r",
      "### ",
      "###  ",
      "###\tA",
      "####  B",
      "### A <!-- x -->",
      "<!---->",
      "<!-- -->",
      "<!--  -->",
      "<!-->",
      "<!--->",
      "<!-- --> x -->",
      "a <!-- --> b <!-- c -->",
      "<!--x--><!--y-->",
      "x <!-- y",
      "<!-- <!-- a -->",
      " \t<!-- a --> z",
      "<!--\r-->",
      "id:abc id:def",
      "xid:a-b",
      "id:-x id:y_z",
      "commit:ABC commit:0fa",
      "agent:a-b.c",
      "branch:task/x-y.z!",
      "tags:a,,b.c-d;e",
      "<!-- id:k3x9q2 agent:claude branch:task/k3-x -->",
      "- [ ] !! 1.2 — Fix <!-- id:k3 tags:ui,,auth -->",
      "<!--   -->  -->",
      "<!-- -- -->",
  };
  // Streaming the line into the failure message shows which input disagreed.
  for (const char* line : lines) EXPECT_EQ(differential(line), "") << line;
}

TEST(Scan, Examples) {
  // Only the first comment counts; its inner text loses the surrounding white space but keeps the
  // double space inside.
  auto m = metaComment("- [ ] T <!--  id:a  b  --> c <!-- d -->");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->inner, "id:a  b");
  // Trace: " <!-- a -->" with its leading space goes, " c" stays, then " <!-- d -->" goes, leaving
  // "T c".
  EXPECT_EQ(removeComments("T <!-- a --> c <!-- d -->"), "T c");
  // The first "id:" is followed by '-', which is not a word character, so the search moves on to
  // the next "id:".
  EXPECT_EQ(keyValue("x id:- id:ok", "id:", isWordChar), "ok");
  EXPECT_FALSE(taskLine("- [ ]"));
  // Three spaces follow the bracket: the white-space run gives one back so the rest is not empty,
  // leaving " ".
  EXPECT_EQ(taskLine("- [ ]   ")->rest, " ");
}

}  // namespace
}  // namespace orvane::backlog::scan
