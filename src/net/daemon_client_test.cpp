/*
 * Checks DaemonClient against a local TestHttpServer that records each request. It covers the
 * method, target and body bytes each call puts on the wire, and how a non-200 status or an
 * unparsable body comes back inside a Reply. It also checks that a refused connection is an outer
 * error.
 */
#include "net/daemon_client.h"

#include <gtest/gtest.h>

#include "support/test_http_server.h"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::TestHttpServer;

TEST(DaemonClient, ProjectUrlEscapesTheSlug) {
  // Space, slash and question mark are each percent-encoded (' ' → %20, '/' → %2F, '?' → %3F), so
  // the slug stays one path segment.
  EXPECT_EQ(DaemonClient::projectUrl(7079, "my app/x?"),
            "http://127.0.0.1:7079/api/my%20app%2Fx%3F");
}

TEST(DaemonClient, RequestsAreTheWireFormat) {
  // The handler answers by path: orchestrator and both actions polls get decodable JSON, and every
  // POST gets {"ok":true}.
  TestHttpServer server([](const RecordedRequest& r) {
    if (r.target.ends_with("/orchestrator")) {
      return TestHttpServer::reply(200, R"({"kind":"tmux","handle":"c","alive":false})");
    }
    if (r.target.find("/actions") != std::string::npos) {
      return TestHttpServer::reply(200, R"([{"id":"a1","kind":"approve","taskId":"t1"}])");
    }
    return TestHttpServer::reply(200, R"({"ok":true})");
  });
  DaemonClient client(server.url("/api/p"));

  auto pane = client.orchestrator();
  ASSERT_TRUE(pane) << pane.error().message();
  EXPECT_EQ(pane->status, 200);
  ASSERT_TRUE(pane->value);
  EXPECT_EQ(pane->value->handle, "c");
  EXPECT_EQ(pane->value->alive, false);

  // The server answers at once, so the 25 s wait shows up only in the query string checked below.
  auto held = client.actions(25s, 2s);
  ASSERT_TRUE(held && held->value);
  EXPECT_EQ(held->value->at(0).kind, ActionKind::Approve);
  ASSERT_TRUE(client.actions(0s, 2s));
  ASSERT_TRUE(client.ack("a1", ActionKind::Approve, "t1", 2s));
  // The byte 0xff is not valid UTF-8; the expected body below shows it sent as U+FFFD.
  ASSERT_TRUE(client.reviewAck(ActionKind::Dispatch, "t\xff"));
  ASSERT_TRUE(client.claimList("l1"));

  auto seen = server.requests();
  // Six requests are expected: one orchestrator GET, two actions GETs, then ack, review-ack and
  // claim-list in call order.
  ASSERT_EQ(seen.size(), 6u);
  const std::pair<std::string, std::string> want[] = {
      {"GET /api/p/orchestrator", ""},
      {"GET /api/p/actions?wait=25", ""},
      {"GET /api/p/actions", ""},
      {"POST /api/p/ack", R"({"id":"a1","kind":"approve","taskId":"t1"})"},
      // Invalid UTF-8 in an argument is replaced, never an exception.
      {"POST /api/p/review-ack", "{\"kind\":\"dispatch\",\"taskId\":\"t\xef\xbf\xbd\"}"},
      {"POST /api/p/claim-list", R"({"listId":"l1"})"},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method + " " + seen[i].target, want[i].first);
    EXPECT_EQ(seen[i].body, want[i].second) << want[i].first;
    // GET bodies are empty and every POST has a JSON body, so a Content-Type header must appear
    // exactly on the POSTs, following loopbackTransport's rule.
    EXPECT_EQ(seen[i].headers.count("content-type"), want[i].second.empty() ? 0u : 1u)
        << want[i].first;
  }
}

TEST(DaemonClient, OtherStatusesAndBadBodiesAreReplies) {
  TestHttpServer server([](const RecordedRequest& r) {
    // A 404 for orchestrator and a malformed 200 body for everything else exercise the two ways
    // value can be an error.
    if (r.target.ends_with("/orchestrator")) return TestHttpServer::reply(404, "no such project");
    return TestHttpServer::reply(200, "{oops");
  });
  DaemonClient client(server.url("/api/p"));
  auto missing = client.orchestrator();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such project");
  ASSERT_FALSE(missing->value);
  EXPECT_EQ(missing->value.error().message(), "status 404");

  auto garbled = client.actions(0s, 2s);
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->status, 200);
  ASSERT_FALSE(garbled->value);
  EXPECT_FALSE(garbled->value.error().message().starts_with("["));
}

TEST(DaemonClient, TransportFailuresAreErrors) {
  // Nothing listens on the port from closedPort, so the failure surfaces as the outer error, not
  // as a Reply.
  DaemonClient client(DaemonClient::projectUrl(testing::closedPort(), "p"));
  auto r = client.orchestrator(500ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace orvane::net
