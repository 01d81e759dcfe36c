/*
 * Tests runStreamingRequest against a local TestHttpServer. Streamed chunks must be delivered as
 * they come, and a cancel from the test thread must end a held-open stream quickly. Bodies must
 * end or fail according to their framing, and a timeout must end a stream that never finishes.
 * onStatus must be able to stop before the body, and a refused connection or an already cancelled
 * Canceller must fail without sending anything.
 */
#include "net/event_stream_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/fd.h"
#include "support/test_http_server.h"

namespace orvane::net {
namespace {

using orvane::testing::closedPort;

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::TestHttpServer;

// Collects what a request delivered, and lets a test wait for the body.
struct Collector {
  // mu guards status and data because the handlers run on the reader thread while the test thread
  // waits and reads.
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  std::string data;

  // acceptStatus is what onStatus returns, so handlers(false) makes the request stop right after
  // its header.
  StreamHandlers handlers(bool acceptStatus = true) {
    return {.onStatus =
                [this, acceptStatus](int s) {
                  std::lock_guard lock(mu);
                  status = s;
                  return acceptStatus;
                },
            .onData =
                [this](std::string_view d) {
                  std::lock_guard lock(mu);
                  data.append(d);
                  // Notifies after every piece, so waitFor rechecks the accumulated text and also
                  // finds a string split across reads.
                  cv.notify_all();
                  return true;
                }};
  }
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu);
    // Gives up after 5 s and returns false, so a broken client fails the test instead of hanging
    // it.
    return cv.wait_for(lock, 5s, [&] { return data.find(text) != std::string::npos; });
  }
};

TEST(EventStreamClient, DeliversDataAsItArrivesAndStopsWhenCancelled) {
  // Chunked and held open, like a live event stream.
  TestHttpServer server(
      [](const RecordedRequest&) {
        // Two chunks follow the header: 0xe = 14 bytes of event line, then 1 byte "\n". No final 0
        // chunk is sent, so the body never ends on its own.
        return std::string(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
            "chunked\r\n\r\n"
            "e\r\ndata: {\"a\":1}\n\r\n1\r\n\n\r\n");
      },
      TestHttpServer::AfterReply::HoldOpen);
  Collector got;
  Canceller canceller;
  Result<> result;
  std::thread reader([&] {
    result = runStreamingRequest(
        {.url = server.url("/api/app/events"), .headers = {{"Accept", "text/event-stream"}}},
        canceller, got.handlers());
  });
  // Cancels only after the whole event has arrived, so the test measures how fast cancel ends a
  // request blocked on a read.
  const bool arrived = got.waitFor("data: {\"a\":1}\n\n");
  auto start = std::chrono::steady_clock::now();
  canceller.cancel();
  reader.join();
  ASSERT_TRUE(arrived);
  // Under a second shows that cancel closed the socket; the request itself has no timeout to end
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::is(result.error(), ErrCanceled));
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.data, "data: {\"a\":1}\n\n");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/app/events");
  EXPECT_EQ(seen[0].headers["accept"], "text/event-stream");
}

TEST(EventStreamClient, EndsAndFailsAsTheAnswerSays) {
  struct Case {
    const char* name;
    std::string raw;
    std::chrono::milliseconds timeout;
    std::string err;  // empty: success
    std::string data;
  };
  // Each case is one raw answer. Without framing, the body runs until the server closes. A chunked
  // body ends at its 0 chunk. A Content-Length of 10 with 3 bytes sent fails yet still delivers
  // "abc". An empty answer fails as EOF before any header.
  const Case cases[] = {
      {"body until close", "HTTP/1.1 200 OK\r\n\r\nall of it", 0ms, "", "all of it"},
      {"chunked to the end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0ms, "",
       "abc"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0ms, "unexpected EOF",
       "abc"},
      {"no answer", "", 0ms, "EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const RecordedRequest&) { return c.raw; });
    Collector got;
    Canceller canceller;
    auto r = runStreamingRequest({.url = server.url("/x"), .timeout = c.timeout}, canceller,
                                 got.handlers());
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Every failure is expected to be worded Get "<url>": <reason>, the URL quoted.
      EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": {}", server.url("/x"), c.err));
    }
    EXPECT_EQ(got.data, c.data);
  }
}

TEST(EventStreamClient, TimeoutCoversAHeldStream) {
  TestHttpServer server(
      [](const RecordedRequest&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
      TestHttpServer::AfterReply::HoldOpen);
  Canceller canceller;
  Collector got;
  // The header arrives but the body never ends, so this POST runs into its 100 ms deadline while
  // reading the body, and the message names that phase.
  auto r = runStreamingRequest(
      {.method = "POST", .url = server.url("/x"), .body = "{}", .timeout = 100ms}, canceller,
      got.handlers());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Post \"" + server.url("/x") +
                "\": context deadline exceeded (Client.Timeout or context cancellation while "
                "reading body)");
  // The request body was still sent in full before the timeout.
  EXPECT_EQ(server.requests().at(0).body, "{}");
}

TEST(EventStreamClient, StatusHandlerCanStopBeforeTheBody) {
  TestHttpServer server(
      [](const RecordedRequest&) { return TestHttpServer::reply(404, "missing"); });
  Canceller canceller;
  Collector got;
  // onStatus refuses the 404, so the request ends with ErrStopped and no body byte reaches onData.
  auto r = runStreamingRequest({.url = server.url("/x")}, canceller, got.handlers(false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrStopped));
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.data, "");
}

TEST(EventStreamClient, RefusedAndCancelledBeforeStart) {
  Canceller canceller;
  Collector got;
  const int port = closedPort();
  const std::string url = fmt::format("http://127.0.0.1:{}/api/x/events", port);
  // A closed port fails at connect, and the expected message nests the URL, the dialled address
  // and the reason.
  auto refused = runStreamingRequest({.url = url}, canceller, got.handlers());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));

  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, ""); });
  // Cancelling before the call makes attach fail, so the server never sees a connection; the same
  // Canceller stays cancelled.
  canceller.cancel();
  auto r = runStreamingRequest({.url = server.url("/x")}, canceller, got.handlers());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrCanceled));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvane::net
