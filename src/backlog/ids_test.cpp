#include "backlog/ids.h"

#include <gtest/gtest.h>

namespace orvane::backlog {
namespace {

// One table for every checker: the parser, the linter, the daemon and the
// commands all ask these.
TEST(Ids, TaskListAndAgentRules) {
  struct Case {
    std::string_view id;
    bool word;   // task and list ids
    bool agent;  // agent ids
  };
  const Case cases[] = {
      {"a1b2c3", true, true},
      {"list_2", true, true},
      {"gpt-4.1", false, true},
      {"_x", true, true},
      {"", false, false},
      {"-rf", false, false},
      {".hidden", false, false},
      {"a b", false, false},
      {"a;b", false, false},
      {"a/b", false, false},
      {"caf\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidTaskID(c.id), c.word) << c.id;
    EXPECT_EQ(isValidListID(c.id), c.word) << c.id;
    EXPECT_EQ(isValidAgentID(c.id), c.agent) << c.id;
  }
}

}  // namespace
}  // namespace orvane::backlog
