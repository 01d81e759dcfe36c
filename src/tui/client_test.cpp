/*
 * Tests the board's client side. EventStreamReader is checked on framing cases, including input
 * split at arbitrary points, and on stopping when the receiver asks it to. parseFrame is checked
 * for its mapping of events to frames. Client::stream runs against a local TestHttpServer, both
 * held open until cancelled and in its end reasons: EOF, a bad status or a refused connection. The
 * three actions are checked for their request targets and JSON bodies and for how answers become
 * errors.
 */
#include "tui/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "base/fd.h"
#include "net/event_stream_client.h"
#include "support/test_http_server.h"

namespace orvane::tui {
namespace {

using orvane::testing::closedPort;

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::TestHttpServer;

struct Event {
  std::string name, data;
  friend bool operator==(const Event&, const Event&) = default;
};

// All pieces go to one reader in order, so an event spread over pieces is assembled. Every feed
// must succeed.
std::vector<Event> readAll(const std::vector<std::string>& pieces) {
  EventStreamReader reader;
  std::vector<Event> events;
  for (const auto& p : pieces) {
    auto r = reader.feed(p, [&](std::string_view name, std::string_view data) {
      events.push_back({std::string(name), std::string(data)});
      return true;
    });
    EXPECT_TRUE(r);
  }
  return events;
}

TEST(EventStreamReader, SplitsEventsAsTheStreamFramesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Event> events;
  };
  // In "split anywhere" the cuts fall inside a field name and a JSON value. In "unfinished event
  // is dropped" no blank line follows, so nothing is delivered.
  const Case cases[] = {
      {"snapshot", {"data: {\"a\":1}\n\n"}, {{"", "{\"a\":1}"}}},
      {"named", {"event: action-error\ndata: {}\n\n"}, {{"action-error", "{}"}}},
      {"heartbeat only", {": ping\n\n"}, {}},
      {"crlf and no space", {"event:  x  \r\ndata:one\r\ndata: two\r\n\r\n"}, {{"x", "one\ntwo"}}},
      {"split anywhere", {"da", "ta: {\"b\"", ":2}\n", "\n"}, {{"", "{\"b\":2}"}}},
      {"name resets per event",
       {"event: notify-stuck\ndata: 1\n\ndata: 2\n\n"},
       {{"notify-stuck", "1"}, {"", "2"}}},
      {"event without data is nothing", {"event: x\n\ndata: 3\n\n"}, {{"", "3"}}},
      {"other lines ignored", {"id: 7\nretry: 10\ndata: 4\n\n"}, {{"", "4"}}},
      {"unfinished event is dropped", {"data: 5\n"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.pieces), c.events) << c.name;
  }
}

TEST(EventStreamReader, StopsWhenTheReceiverDoes) {
  EventStreamReader reader;
  int seen = 0;
  // The first event makes `++seen < 1` false, so the reader stops and the second event is never
  // delivered.
  auto r = reader.feed("data: 1\n\ndata: 2\n\n", [&](auto, auto) { return ++seen < 1; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), net::ErrStopped));
  EXPECT_EQ(seen, 1);
}

TEST(ParseFrame, TurnsEventsIntoFrames) {
  auto snap = parseFrame("", R"({"totalCount":2})");
  ASSERT_TRUE(snap && snap->snapshot);
  EXPECT_EQ(snap->snapshot->totalCount, 2);
  EXPECT_FALSE(snap->actionError);

  auto err =
      parseFrame("action-error", R"({"taskId":"a1","kind":"dispatch","ok":false,"error":"boom"})");
  ASSERT_TRUE(err && err->actionError);
  EXPECT_EQ(err->actionError->error, "boom");

  // Undecodable data is the empty frame; other events are not for the board.
  auto bad = parseFrame("", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->snapshot || bad->actionError);
  // A known event name other than the two board ones gives nullopt, not an empty frame.
  EXPECT_FALSE(parseFrame("notify-stuck", R"({"id":"x"})"));
}

// A complete HTTP/1.1 200 reply with event-stream headers and no length. Whether the connection
// closes afterwards is up to the server's AfterReply setting.
std::string sseAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n" +
         body;
}

TEST(ClientStream, SendsOneFramePerBoardEventUntilCancelled) {
  // HoldOpen keeps the connection after the body, so the stream can only end through the stop
  // token.
  TestHttpServer server(
      [](const RecordedRequest&) {
        return sseAnswer(
            "data: {\"totalCount\":1}\n\n: ping\n\n"
            "event: notify-stuck\ndata: {\"id\":\"q\"}\n\n"
            "event: action-error\ndata: {\"kind\":\"approve\",\"error\":\"no\"}\n\n");
      },
      TestHttpServer::AfterReply::HoldOpen);
  Client client(server.url("/api/shop"));
  FrameChannel frames(kFrameBuffer);
  std::stop_source stop;
  std::optional<Error> ended;
  std::thread reader([&] { ended = client.stream(stop.get_token(), frames); });
  // A default stop_token can never be stopped, so each receive waits until a frame arrives. The
  // ping comment and the notify-stuck event produce no frames in between.
  auto first = frames.receive(std::stop_token{});
  auto second = frames.receive(std::stop_token{});
  stop.request_stop();
  reader.join();
  ASSERT_TRUE(first && first->snapshot);
  EXPECT_EQ(first->snapshot->totalCount, 1);
  ASSERT_TRUE(second && second->actionError);
  EXPECT_EQ(second->actionError->kind, "approve");
  EXPECT_EQ(frames.size(), 0u);  // the notify-stuck event made no frame
  ASSERT_TRUE(ended);
  EXPECT_TRUE(errors::is(*ended, net::ErrCanceled));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The events URL is the base URL with "/events" appended.
  EXPECT_EQ(seen[0].target, "/api/shop/events");
  EXPECT_EQ(seen[0].headers["accept"], "text/event-stream");
}

TEST(ClientStream, ReportsWhyTheStreamEnded) {
  {
    // The server closes after one event, so the stream ends with "EOF" and the single frame stays
    // buffered.
    TestHttpServer server([](const RecordedRequest&) { return sseAnswer("data: {}\n\n"); });
    FrameChannel frames(kFrameBuffer);
    Error e = Client(server.url("/api/shop")).stream(std::stop_token{}, frames);
    EXPECT_EQ(e.message(), "EOF");
    EXPECT_EQ(frames.size(), 1u);
  }
  {
    // The 404 body's error text is ignored; only the status is reported.
    TestHttpServer server([](const RecordedRequest&) {
      return TestHttpServer::reply(404, R"({"error":"unknown project"})");
    });
    FrameChannel frames(kFrameBuffer);
    EXPECT_EQ(Client(server.url("/api/shop")).stream(std::stop_token{}, frames).message(),
              "sse: status 404");
  }
  // Nothing accepts on the port from closedPort, so the message is the transport's
  // connection-refused error for a GET.
  const int port = closedPort();
  FrameChannel frames(kFrameBuffer);
  EXPECT_EQ(Client(net::DaemonClient::projectUrl(port, "shop"))
                .stream(std::stop_token{}, frames)
                .message(),
            fmt::format("Get \"http://127.0.0.1:{0}/api/shop/events\": dial tcp 127.0.0.1:{0}: "
                        "connect: connection refused",
                        port));
}

TEST(ClientPost, SendsTheActionsAndReadsTheirAnswers) {
  struct Case {
    std::string answer;
    std::string err;  // empty: success
  };
  // 202 with a body is success; 409 takes its "error" text; an empty "error" falls back to "HTTP
  // 400"; a plain-text body falls back to "HTTP 500".
  const Case cases[] = {
      {TestHttpServer::reply(202, R"({"ok":true,"queued":true})"), ""},
      {TestHttpServer::reply(409,
                             R"({"ok":false,"error":"no orchestrator registered for project"})"),
       "no orchestrator registered for project"},
      {TestHttpServer::reply(400, R"({"ok":false,"error":""})"), "HTTP 400"},
      {TestHttpServer::reply(500, "oops", "text/plain"), "HTTP 500"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const RecordedRequest&) { return c.answer; });
    // The escaped space is sent as given, so the base URL is used verbatim in every target.
    Client client(server.url("/api/my%20shop"));
    auto d = client.dispatch(std::stop_token{}, "a1b2c3", "claude");
    auto a = client.approve(std::stop_token{}, "a1b2c3");
    auto x = client.discard(std::stop_token{}, "d4e5f6");
    for (const auto& r : {d, a, x}) {
      if (c.err.empty()) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.err);
      }
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/my%20shop/dispatch");
    // The JSON keys come out in alphabetical order, agentId before taskId.
    EXPECT_EQ(seen[0].body, R"({"agentId":"claude","taskId":"a1b2c3"})");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[1].target, "/api/my%20shop/approve");
    EXPECT_EQ(seen[1].body, R"({"taskId":"a1b2c3"})");
    EXPECT_EQ(seen[2].target, "/api/my%20shop/discard");
    EXPECT_EQ(seen[2].body, R"({"taskId":"d4e5f6"})");
  }

  // Without a body there is no Content-Type; transport errors pass unchanged.
  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, "{}"); });
  // The transport is called directly with an empty body to check that no Content-Type header is
  // sent.
  auto clean = stoppableTransport(std::stop_token{})("POST", server.url("/api/x/clean"), "",
                                                     std::chrono::seconds(10));
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(clean->status, 200);
  EXPECT_EQ(server.requests().at(0).headers.count("content-type"), 0u);
  const int port = closedPort();
  // The refused connection's message passes through answerOf unchanged, naming the POST and its
  // URL.
  auto refused = Client(net::DaemonClient::projectUrl(port, "x")).approve(std::stop_token{}, "a1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("Post \"http://127.0.0.1:{0}/api/x/approve\": dial tcp 127.0.0.1:{0}: "
                        "connect: connection refused",
                        port));
}

}  // namespace
}  // namespace orvane::tui
