/*
 * Tests for the loopback HTTP client. Most cases start a TestHttpServer whose handler returns the
 * answer to send, call httpRequest (or newHttpRequest then sendHttpRequest), and check the status
 * and body, then use server.requests() to check what the server received. The cases cover request
 * headers, the ways an answer's body can be delimited with and without bodyCap, escaping of the
 * target, URL and method errors, transport failures, broken answers, the deadline, and
 * escapePathSegment. Error cases compare the whole message text, so the exact wording of each
 * error is part of what is tested.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "base/fd.h"
#include "support/test_http_server.h"

namespace orvane::net {
namespace {

using orvane::testing::closedPort;

using std::chrono::milliseconds;
using testing::RecordedRequest;
using testing::TestHttpServer;

// A generous limit for requests expected to finish quickly; only the deadline test uses a short
// one.
constexpr milliseconds kLimit{5000};

TEST(HttpClient, PostSendsBodyAndHeadersAndReadsTheAnswer) {
  TestHttpServer server(
      [](const RecordedRequest&) { return TestHttpServer::reply(202, R"({"ok":true})"); });
  auto r = httpRequest("POST", server.url("/api/app/review-ack"), R"({"kind":"dispatch"})",
                       "application/json", kLimit);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, R"({"ok":true})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/app/review-ack");
  // The Host header holds the host and port as written in the URL, here the numeric loopback
  // address that server.url builds.
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // 19 is the byte length of the body sent above: {"kind":"dispatch"} has 19 characters.
  EXPECT_EQ(seen[0].headers["content-length"], "19");
  EXPECT_EQ(seen[0].body, R"({"kind":"dispatch"})");
}

TEST(HttpClient, GetWithoutBodySendsNoContentHeaders) {
  TestHttpServer server([](const RecordedRequest&) {
    // A 404 still comes back as a response with its body, because only transport failures are
    // errors.
    return TestHttpServer::reply(404, "not found\n", "text/plain");
  });
  auto r = httpRequest("GET", server.url("/api/app/orchestrator"), "", "", kLimit);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not found\n");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // With an empty body and an empty content type, neither Content-Type nor Content-Length is sent.
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].headers.count("content-length"), 0u);
}

TEST(HttpClient, AnswerFramings) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  // Each raw answer delimits its body a different way: chunked, with chunks of 4 and 3 bytes
  // joined into the 7-byte body; read until the server closes; a 204 with no body; and an HTTP/1.0
  // reply with Content-Length.
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
       200, "{\"a\":1}"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", 200, "all of it"},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"http/1.0", "HTTP/1.0 500 Oops\r\nContent-Length: 4\r\n\r\nbad!", 500, "bad!"},
  };
  for (const auto& c : cases) {
    // The handler's string is sent as the raw answer, and each case gets a fresh server.
    TestHttpServer server([&](const RecordedRequest&) { return c.raw; });
    auto r = httpRequest("GET", server.url("/"), "", "", kLimit);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;

    // With a cap, the same answer up to that many bytes of its body.
    for (size_t cap : {size_t{5}, size_t{1000}}) {
      auto request = newHttpRequest("GET", server.url("/"));
      ASSERT_TRUE(request);
      request->bodyCap = cap;
      auto capped = sendHttpRequest(*request, kLimit);
      ASSERT_TRUE(capped) << c.name << ": " << capped.error().message();
      EXPECT_EQ(capped->status, c.status) << c.name;
      // With cap 5 the chunked body {"a":1} becomes {"a":, which cuts across the chunk boundary,
      // and "all of it" becomes "all o". Cap 1000 exceeds every body, so each body comes back
      // whole, and substr of the empty body stays empty.
      EXPECT_EQ(capped->body, c.body.substr(0, cap)) << c.name << " cap " << cap;
    }
  }
}

TEST(HttpClient, TargetIsEscapedAndLocalhostIsLoopback) {
  struct Case {
    std::string path;
    std::string target;
  };
  // An empty path becomes "/" and a fragment is dropped. Spaces, non-ASCII bytes and quotes are
  // percent-escaped, and an existing %20 escape is kept as it is rather than escaped again.
  const Case cases[] = {
      {"", "/"},
      {"?q=1", "/?q=1"},
      {"/a b/\xC3\xBC?x=\"y\"#fragment", "/a%20b/%C3%BC?x=%22y%22"},
      {"/api/my%20app/tasks/", "/api/my%20app/tasks/"},
  };
  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, ""); });
  for (const auto& c : cases) {
    // Uses the name localhost, the only host name the client accepts besides IP addresses, and
    // expects the Host header to keep that name.
    auto url = "http://localhost:" + std::to_string(server.port()) + c.path;
    auto r = httpRequest("GET", url, "", "", kLimit);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(server.requests().back().target, c.target) << c.path;
    EXPECT_EQ(server.requests().back().headers["host"],
              "localhost:" + std::to_string(server.port()));
  }
}

TEST(HttpClient, RequestsThatCannotBeBuilt) {
  struct Case {
    std::string method;
    std::string url;
    std::string error;
  };
  // Each case fails in newHttpRequest, before any connection is made. The message quotes the URL
  // as parse "<url>": and then gives the reason; a newline in the URL is shown escaped inside the
  // quotes. A port above 65535 is rejected just like a port that is not all digits.
  const Case cases[] = {
      {"GET", "127.0.0.1:7079/api", "parse \"127.0.0.1:7079/api\": missing protocol scheme"},
      {"GET", "", "parse \"\": missing protocol scheme"},
      {"GET", "http://127.0.0.1:70x9/",
       "parse \"http://127.0.0.1:70x9/\": invalid port \":70x9\" after host"},
      {"GET", "http://127.0.0.1:99999/",
       "parse \"http://127.0.0.1:99999/\": invalid port \":99999\" after host"},
      {"GET", "http://127.0.0.1/a%zz",
       "parse \"http://127.0.0.1/a%zz\": invalid URL escape \"%zz\""},
      {"GET", "http://127.0.0.1/a\nb",
       "parse \"http://127.0.0.1/a\\nb\": net/url: invalid control character in URL"},
      {"GET", "http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"GET", "http://u@127.0.0.1/", "parse \"http://u@127.0.0.1/\": user info is not supported"},
      {"G ET", "http://127.0.0.1/", "net/http: invalid method \"G ET\""},
  };
  for (const auto& c : cases) {
    auto r = newHttpRequest(c.method, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
  }
}

TEST(HttpClient, TransportFailuresNameTheRequest) {
  int port = closedPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/api/x/claim-list";
  struct Case {
    std::string method;
    std::string url;
    std::string error;
  };
  // Transport errors begin with the method written with only its first letter capitalised ("Post",
  // "Get", and "Delete" even from "delete"), then the quoted URL. An https URL and a URL with no
  // host can be built but fail when sent, and a host name other than localhost fails without any
  // name lookup.
  const Case cases[] = {
      {"POST", refused,
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
           ": connect: connection refused"},
      {"GET", "https://127.0.0.1/",
       "Get \"https://127.0.0.1/\": unsupported protocol scheme \"https\""},
      {"GET", "http:///x", "Get \"http:///x\": http: no Host in request URL"},
      {"delete", "http://example.com/",
       "Delete \"http://example.com/\": dial tcp: lookup example.com: only IP addresses and "
       "localhost are supported"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(c.method, c.url, "", "", kLimit);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
  }
}

TEST(HttpClient, BrokenAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    std::string error;
  };
  // A connection closed before any byte gives EOF, and a head or body cut short gives unexpected
  // EOF. An answer that is not an HTTP status line is reported by the part that failed, either the
  // version or the status code.
  const Case cases[] = {
      {"closed at once", "", "EOF"},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response: bad version"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response: bad status"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const RecordedRequest&) { return c.raw; });
    std::string url = server.url("/api/app/orchestrator");
    auto r = httpRequest("GET", url, "", "", kLimit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.error) << c.name;
  }
}

TEST(HttpClient, DeadlineCoversAStalledAnswer) {
  struct Case {
    const char* name;
    std::string head;  // sent before the server stalls; empty sends nothing
    std::string error;
  };
  const Case cases[] = {
      {"no head", "", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& c : cases) {
    // HoldOpen keeps the connection open after the head is sent, so the request can only end
    // through its deadline.
    TestHttpServer server([&](const RecordedRequest&) { return c.head; },
                          TestHttpServer::AfterReply::HoldOpen);
    std::string url = server.url("/slow");
    auto start = std::chrono::steady_clock::now();
    // A 300 ms deadline; the elapsed-time check below confirms the request ends well within 5
    // seconds.
    auto r = httpRequest("GET", url, "", "", milliseconds(300));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    // The message names the phase in which the deadline ran out: waiting for the head, or reading
    // the body.
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.error) << c.name;
  }
}

TEST(HttpClient, EscapePathSegment) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Letters, digits, '-', '_', '.' and '~' pass through unchanged. Space, '/', '?', '#' and '%'
  // each become an upper-case %XX escape, and each byte of a multi-byte character is escaped
  // separately.
  const Case cases[] = {
      {"my-app_2.0~x", "my-app_2.0~x"},
      {"my app", "my%20app"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane::net
