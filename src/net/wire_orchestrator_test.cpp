/*
 * Tests decodeOrchestrator on a full reply, on a null alive, on a null body and on mistyped
 * members. It also checks that a syntax error's message starts with the position, not with the
 * JSON library's exception tag.
 */
#include "net/wire_orchestrator.h"

#include <gtest/gtest.h>

#include "net/json.h"

namespace orvane::net {
namespace {

TEST(Wire, DecodeOrchestrator) {
  auto full = decodeOrchestrator(
      R"({"kind":"tmux","handle":"chat:0.0","alive":true,"canDispatch":true,"chatEnv":"codex","x":[]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->kind, "tmux");
  EXPECT_EQ(full->handle, "chat:0.0");
  EXPECT_EQ(full->chatEnv, "codex");
  EXPECT_EQ(full->alive, true);
  EXPECT_TRUE(full->canDispatch);

  // An older daemon that does not report its router: alive is unknown.
  auto old = decodeOrchestrator(R"({"kind":"tmux","handle":"c","alive":null})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->alive, std::nullopt);
  // canDispatch is absent, so it reads as false rather than unknown.
  EXPECT_FALSE(old->canDispatch);
  auto none = decodeOrchestrator("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kind.empty() && none->handle.empty());

  struct Case {
    const char* body;
    const char* err;
  } cases[] = {
      {"[]", "want a JSON object, got array"},
      {R"({"kind":7})", "\"kind\" is not a string"},
      {R"({"chatEnv":true})", "\"chatEnv\" is not a string"},
      {R"({"alive":"yes"})", "\"alive\" is not a boolean"},
      {R"({"canDispatch":1})", "\"canDispatch\" is not a boolean"},
  };
  for (const auto& c : cases) {
    auto r = decodeOrchestrator(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.err) << c.body;
  }
}

TEST(Wire, SyntaxErrorsCarryNoLibraryTag) {
  auto bad = decodeOrchestrator("{not json");
  ASSERT_FALSE(bad);
  // rfind at position 0 is a prefix test: it returns 0 only when the message begins with the
  // position text.
  EXPECT_EQ(bad.error().message().rfind("parse error at line 1, column 3", 0), 0u)
      << bad.error().message();
  auto text = parseJson("[1,");
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().message().starts_with("[json.exception")) << text.error().message();
}

}  // namespace
}  // namespace orvane::net
