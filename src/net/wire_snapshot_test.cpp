/*
 * Tests decodeSnapshot on a full board, on nulls and missing keys, on invalid UTF-8 and on inputs
 * of the wrong shape, checking the exact error wording. It also checks the action-error decoder's
 * defaults.
 */
#include "net/wire_snapshot.h"

#include <gtest/gtest.h>

#include "net/wire_events.h"

namespace orvane::net {
namespace {

TEST(Snapshot, DecodesTheWireFormat) {
  auto s = decodeSnapshot(
      R"({"lists":[{"id":"l1st01","name":"Backend","tasks":[{"id":"a1b2c3","title":"Add API",)"
      R"("description":"Do it","status":"doing","list":"Backend","priority":"high",)"
      R"("commitHash":"abc","agent":"claude","branch":"task/a1b2c3-add-api","tags":["api","v2"],)"
      R"("rawLine":"- [~] !!! Add API","lineNumber":12}]},{"name":"Empty","tasks":[]}],)"
      R"("agents":[{"id":"claude","label":"Claude","command":"claude"}],"completedCount":1,)"
      R"("totalCount":3,"runner":"tmux","filename":"TODO.md","branch":"main","canDispatch":true,)"
      R"("future":{"ignored":true}})");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->lists.size(), 2u);
  EXPECT_EQ(s->lists[0].id, "l1st01");
  ASSERT_EQ(s->lists[0].tasks.size(), 1u);
  const Task& t = s->lists[0].tasks[0];
  EXPECT_EQ(t.id, "a1b2c3");
  EXPECT_EQ(t.status, "doing");
  EXPECT_EQ(t.priority, "high");
  EXPECT_EQ(t.branch, "task/a1b2c3-add-api");
  EXPECT_EQ(t.tags, (std::vector<std::string>{"api", "v2"}));
  EXPECT_EQ(t.lineNumber, 12);
  // The second list has no id in the input and still decodes.
  EXPECT_EQ(s->lists[1].name, "Empty");
  EXPECT_TRUE(s->lists[1].tasks.empty());
  ASSERT_EQ(s->agents.size(), 1u);
  EXPECT_EQ(s->agents[0].label, "Claude");
  EXPECT_EQ(s->completedCount, 1);
  EXPECT_EQ(s->totalCount, 3);
  EXPECT_EQ(s->runner, "tmux");
  EXPECT_EQ(s->branch, "main");
  EXPECT_TRUE(s->canDispatch);
}

TEST(Snapshot, MissingKeysAndNullsAreZeroValues) {
  // A null lists array and a null branch read as their zero values. canDispatch is absent and
  // stays false.
  auto s = decodeSnapshot(R"({"lists":null,"agents":[],"totalCount":0,"branch":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->lists.empty());
  EXPECT_EQ(s->branch, "");
  EXPECT_FALSE(s->canDispatch);

  auto a = decodeActionError(R"({"taskId":"a1b2c3","kind":"dispatch","ok":false})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, "dispatch");
  // error is absent from the input, so it stays empty.
  EXPECT_EQ(a->error, "");
}

TEST(Snapshot, InvalidUtf8BecomesReplacementCharacters) {
  // The byte 0xff never occurs in valid UTF-8, so it becomes the three bytes of U+FFFD inside the
  // name.
  auto s = decodeSnapshot("{\"lists\":[{\"name\":\"Bad \xff list\",\"tasks\":[]}]}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->lists[0].name, "Bad \xef\xbf\xbd list");
}

TEST(Snapshot, RejectsWhatIsNotTheFormat) {
  struct Case {
    std::string json;
    std::string err;
  };
  const Case cases[] = {
      {R"({"totalCount":"3"})",
       "json: cannot unmarshal string into field Snapshot.totalCount of type int"},
      {R"({"lists":[{"tasks":[{"lineNumber":1.5}]}]})",
       "json: cannot unmarshal number into field Task.lineNumber of type int"},
      {R"({"lists":[{"tasks":[{"lineNumber":99999999999}]}]})",
       "json: cannot unmarshal number 99999999999 into field Task.lineNumber of type int"},
      {R"({"canDispatch":1})",
       "json: cannot unmarshal number into field Snapshot.canDispatch of type bool"},
      {R"([1])", "json: cannot unmarshal array into a value of type object"},
      {R"({"lists":[)", ""},
  };
  for (const auto& c : cases) {
    auto s = decodeSnapshot(c.json);
    ASSERT_FALSE(s) << c.json;
    if (!c.err.empty()) {
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace orvane::net
