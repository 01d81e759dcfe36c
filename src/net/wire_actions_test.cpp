/*
 * Tests the action wire codec. Kind names must parse back to the same kind. Encoding writes
 * members in a fixed order with JSON escaping. Decoding skips unknown members, reads null as no
 * actions, and refuses non-arrays, non-object elements and unknown or missing kinds with fixed
 * messages.
 */
#include "net/wire_actions.h"

#include <gtest/gtest.h>

namespace orvane::net {
namespace {

TEST(Wire, ActionKindNamesRoundTrip) {
  for (auto kind :
       {ActionKind::Dispatch, ActionKind::Approve, ActionKind::Discard, ActionKind::Notify}) {
    // Each of the four kinds must survive name then parse, so the name table and the parser agree.
    EXPECT_EQ(parseActionKind(actionKindName(kind)), kind);
  }
  EXPECT_EQ(actionKindName(ActionKind::Notify), "notify");
  // Parsing is exact: an empty name, a capitalised name, an unknown word and a trailing blank all
  // give no kind.
  for (auto name : {"", "Dispatch", "explode", "notify "}) {
    EXPECT_EQ(parseActionKind(name), std::nullopt) << name;
  }
}

TEST(Wire, EncodeActions) {
  // An empty list still encodes as an empty JSON array, not as null.
  EXPECT_EQ(encodeActions({}), "[]");
  EXPECT_EQ(
      encodeActions({QueuedAction{.kind = ActionKind::Dispatch,
                                  .taskID = "t\"x",
                                  .agentID = "a",
                                  .orchestratorKind = "tmux",
                                  .orchestratorHandle = "m",
                                  .attempts = 3}}),
      R"([{"kind":"dispatch","taskId":"t\"x","agentId":"a","orchestratorKind":"tmux","orchestratorHandle":"m","attempts":3}])");
}

TEST(Wire, DecodeActions) {
  // The first element carries an unknown member and the second a numeric handle, yet both decode.
  auto actions = decodeActions(
      R"([{"id":"a1","kind":"dispatch","taskId":"t1","agentId":"pi","extra":1},
          {"id":"a2","kind":"notify","taskId":"t2","message":"/orvane-review t2","attempts":1,
           "orchestratorKind":"tmux","orchestratorHandle":7}])");
  ASSERT_TRUE(actions) << actions.error().message();
  ASSERT_EQ(actions->size(), 2u);
  EXPECT_EQ(
      (*actions)[0],
      (QueuedAction{.id = "a1", .kind = ActionKind::Dispatch, .taskID = "t1", .agentID = "pi"}));
  // A member of another type reads as empty, as the router always did.
  EXPECT_EQ((*actions)[1], (QueuedAction{.id = "a2",
                                         .kind = ActionKind::Notify,
                                         .taskID = "t2",
                                         .message = "/orvane-review t2",
                                         .orchestratorKind = "tmux",
                                         .attempts = 1}));
  // A JSON null body is no actions, not an error.
  auto none = decodeActions("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* body;
    const char* err;
  } cases[] = {
      {"{}", "not a JSON array"},
      {"[1]", "an action is not a JSON object"},
      // Only the commands the router builds itself are ever typed: a kind it
      // does not know is refused before anything reaches the chat.
      {R"([{"id":"a","kind":"explode","taskId":"t"}])", "unknown action kind \"explode\""},
      {R"([{"id":"a","taskId":"t"}])", "unknown action kind \"\""},
  };
  // Each body must fail with exactly the listed message. The last case shows that a missing kind
  // is reported as the empty kind.
  for (const auto& c : cases) {
    auto r = decodeActions(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.err) << c.body;
  }
}

}  // namespace
}  // namespace orvane::net
