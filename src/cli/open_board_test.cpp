/*
 * Runs requireRouterAlive against a local TestHttpServer that gives one canned answer per case.
 * Each case checks the exact user-facing message and that exactly one request went to the
 * percent-escaped orchestrator path. A final check against a closed port covers the
 * transport-failure message.
 */
#include "cli/open_board.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "support/test_http_server.h"
#include "support/test_support.h"

namespace orvane::cli {
namespace {

using orvane::testing::closedPort;

using orvane::testing::RecordedRequest;
using orvane::testing::TestHttpServer;

TEST(RequireRouterAlive, AnswersOfTheDaemon) {
  struct Case {
    std::string answer;
    std::string err;  // empty: passes
  };
  // alive true, missing or null each pass. alive false, 404, 500, a non-boolean alive and a body
  // that is not a JSON object each have their own message.
  const Case cases[] = {
      {TestHttpServer::reply(200, R"({"kind":"tmux","handle":"main","alive":true})"), ""},
      {TestHttpServer::reply(200, R"({"kind":"tmux","handle":"main"})"), ""},
      {TestHttpServer::reply(200, R"({"alive":null})"), ""},
      {TestHttpServer::reply(200, R"({"alive":false,"canDispatch":false})"),
       "no chat connected to orvane for \"my shop\" — run `/orvane-start` in your chat to "
       "reconnect"},
      {TestHttpServer::reply(404, R"({"error":"unknown project"})"),
       "orvane hasn't been started for \"my shop\" — run `/orvane-start` in your chat first"},
      {TestHttpServer::reply(500, "boom", "text/plain"),
       "orvane daemon returned HTTP 500 for \"my shop\" — try `/orvane-stop` then "
       "`/orvane-start`"},
      {TestHttpServer::reply(200, R"({"alive":"yes"})"),
       "decode orchestrator response: \"alive\" is not a boolean"},
      {TestHttpServer::reply(200, "[]"),
       "decode orchestrator response: want a JSON object, got array"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const RecordedRequest&) { return c.answer; });
    auto r = requireRouterAlive(server.port(), "my shop");
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.err);
    }
    // Each call sends one request, never a retry. The space in "my shop" reaches the path as %20.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/my%20shop/orchestrator");
  }

  // Nothing listens on closedPort's port, so the connection is refused. {0} puts that port in both
  // places of the expected text.
  const int port = closedPort();
  auto refused = requireRouterAlive(port, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("orvane daemon probe failed: Get "
                        "\"http://127.0.0.1:{0}/api/x/orchestrator\": dial tcp 127.0.0.1:{0}: "
                        "connect: connection refused — try `/orvane-stop` then `/orvane-start`",
                        port));
}

}  // namespace
}  // namespace orvane::cli
