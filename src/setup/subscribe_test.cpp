/*
 * Exercises runSubscribe end to end against a local HTTP server, so the default post goes through
 * the program's own client. It then tests the base URL and error-text helpers, the status-name
 * table, and curlSend against the same kind of server. The fixture's run captures env.out in
 * memory, answers only ORVANE_API_BASE_URL from a fake environment, and leaves post at its
 * default. A test can lower the timeout field before calling run.
 */
#include "setup/subscribe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "base/strings.h"
#include "setup/https_post.h"
#include "setup/test_streams.h"
#include "support/test_http_server.h"

namespace orvane::setup {
namespace {

using testing::MemOut;
using testing::RecordedRequest;
using testing::TestHttpServer;

class Subscribe : public ::testing::Test {
 protected:
  Result<> run(const std::string& email, const std::string& base) {
    MemOut out;
    auto r =
        runSubscribe(email, {.out = out.file(),
                             .getenv =
                                 [base](const char* name) {
                                   // Every other variable reads as empty, so no result depends on
                                   // the machine's environment.
                                   return std::string(name) == "ORVANE_API_BASE_URL" ? base : "";
                                 },
                             .timeout = timeout});
    output = out.text();
    return r;
  }

  std::chrono::milliseconds timeout{5000};
  std::string output;
};

TEST_F(Subscribe, PostsTheAddressAndReportsSuccess) {
  // A 201 reply checks that any 2xx status succeeds, not only 200.
  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(201, "{}"); });
  ASSERT_TRUE(
      run("  Ada Lovelace <ada@example.com>\n", fmt::format(" {} ", server.url("/base//"))));
  EXPECT_EQ(output, "check your inbox to confirm.\n");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/base/v1/subscribe");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"email":"Ada Lovelace <ada@example.com>","source":"cli"})");
}

TEST_F(Subscribe, FailedRequestsSayWhy) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  // The 599 case has an empty reason phrase, hence two spaces after the colon.
  const Case cases[] = {
      {"JSON error field", TestHttpServer::reply(409, R"({"error":"already subscribed"})"),
       "subscription failed: already subscribed (HTTP 409)"},
      {"empty error field falls back to the body", TestHttpServer::reply(400, R"({"error":""})"),
       R"(subscription failed: {"error":""} (HTTP 400))"},
      {"plain body", TestHttpServer::reply(502, "  upstream down\n", "text/plain"),
       "subscription failed: upstream down (HTTP 502)"},
      {"empty body", TestHttpServer::reply(500, ""),
       "subscription failed: Internal Server Error (HTTP 500)"},
      {"unknown status", TestHttpServer::reply(599, ""), "subscription failed:  (HTTP 599)"},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so each one sees only its own request.
    TestHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto r = run("ada@example.com", server.url(""));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(output, "") << c.name;
  }
}

TEST_F(Subscribe, ReplyBodyIsCappedAt64KiB) {
  const std::string big(200 * 1024, 'x');
  for (bool chunked : {false, true}) {
    TestHttpServer server([&](const RecordedRequest&) {
      // The same oversized body is sent once with a known length and once in chunked framing. {:x}
      // writes the chunk size in hex.
      if (!chunked) return TestHttpServer::reply(500, big, "text/plain");
      return fmt::format(
          "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", big.size(),
          big);
    });
    auto r = run("ada@example.com", server.url(""));
    ASSERT_FALSE(r);
    // Exactly 65536 bytes reach the message, matching kSubscribeReplyCap.
    EXPECT_EQ(r.error().message(),
              "subscription failed: " + std::string(64 * 1024, 'x') + " (HTTP 500)")
        << chunked;
  }
}

TEST_F(Subscribe, InvalidAddressesSendNothing) {
  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, ""); });
  for (const std::string& bad :
       {std::string("not an address"), std::string("ada@example.com\nbcc@example.com"),
        std::string(10000, 'a') + "@example.com", std::string(" ")}) {
    auto r = run(bad, server.url(""));
    ASSERT_FALSE(r) << bad.substr(0, 40);
    // The quoted text is the raw input, untrimmed.
    EXPECT_EQ(r.error().message(), quote(bad) + " is not a valid email address");
  }
  // Checked once after all cases: validation fails before any request is built.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Subscribe, TransportFailures) {
  // Nothing listens on a port that was bound once and released.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick a free port, and getsockname reads it back before the socket is
  // closed.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof addr;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  fd.reset();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = run("ada@example.com", base);
  ASSERT_FALSE(r);
  // The own client's wording for a refused connection, wrapped with the base URL and the hint to
  // check the connection.
  EXPECT_EQ(r.error().message(),
            "could not reach the orvane service at " + base + ": Post \"" + base +
                "/v1/subscribe\": dial tcp 127.0.0.1:" + std::to_string(port) +
                ": connect: connection refused (check your connection and try again)");

  // A service that never answers runs into the deadline.
  TestHttpServer silent([](const RecordedRequest&) { return std::string(); },
                        TestHttpServer::AfterReply::HoldOpen);
  // Shortened so the held-open server reaches the deadline quickly. run reads timeout on each
  // call.
  timeout = std::chrono::milliseconds(200);
  r = run("ada@example.com", silent.url(""));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos)
      << r.error().message();

  // Without a scheme the request cannot be built, so the error is wrapped with "build request"
  // rather than the connection hint.
  r = run("ada@example.com", "no scheme");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "build request: parse \"no scheme/v1/subscribe\": missing protocol scheme");
}

TEST(SubscribeSettings, BaseUrlAndErrorMessage) {
  auto env = [](std::string value) { return [value](const char*) { return value; }; };
  // An empty variable falls back to the built-in address.
  EXPECT_EQ(apiBaseURL(env("")), "https://api.orvane.dev");
  EXPECT_EQ(apiBaseURL(env("  http://x:1/api/// ")), "http://x:1/api");
  // Arrays and non-string error fields fall back to the raw body.
  EXPECT_EQ(apiErrorMessage(404, "[1]"), "[1]");
  EXPECT_EQ(apiErrorMessage(404, R"({"error":7})"), R"({"error":7})");
  EXPECT_EQ(apiErrorMessage(429, "\n"), "Too Many Requests");
}

TEST(SubscribeSettings, StatusNames) {
  // Covers a plain Beast name, the overrides in statusText, unregistered codes, and values outside
  // the status range.
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {103, "Early Hints"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {511, "Network Authentication Required"},
      // Codes some servers use that are not registered, and nonsense.
      {444, ""},
      {499, ""},
      {599, ""},
      {299, ""},
      {0, ""},
      {-404, ""},
      {65536 + 200, ""},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(statusText(status), name) << status;
}

// The libcurl path (used for https) against the same local server over http:
// it is loaded at run time, sends the same request and honours the cap.
TEST(CurlSend, PostsAndCapsTheReply) {
  TestHttpServer server(
      [](const RecordedRequest&) { return TestHttpServer::reply(409, std::string(5000, 'y')); });
  auto request =
      net::newHttpRequest("POST", server.url("/v1/subscribe"), R"({"a":1})", "application/json");
  ASSERT_TRUE(request);
  auto r = curlSend(*request, std::chrono::milliseconds(5000), 1000);
  // Skipped rather than failed when libcurl cannot be loaded.
  if (!r && errors::is(r.error(), errNoCurl())) GTEST_SKIP() << r.error().message();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 409);
  // A 1000-byte cap keeps the first 1000 of the 5000 bytes sent.
  EXPECT_EQ(r->body, std::string(1000, 'y'));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  auto refused =
      net::newHttpRequest("POST", "http://127.0.0.1:1/v1/subscribe", "{}", "application/json");
  r = curlSend(*refused, std::chrono::milliseconds(5000), 1000);
  ASSERT_FALSE(r);
  // Only the prefix is fixed, because the rest of the refusal text comes from libcurl.
  EXPECT_TRUE(r.error().message().starts_with("Post \"http://127.0.0.1:1/v1/subscribe\": "))
      << r.error().message();
}

}  // namespace
}  // namespace orvane::setup
