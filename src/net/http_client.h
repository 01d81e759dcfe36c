// A small synchronous HTTP/1.1 client for talking to the program's own daemon
// on the loopback interface: plain http only, one connection per request, and
// one deadline covering connect, write and read. Failures read like
// `Post "http://127.0.0.1:7079/api/x/claim-list": dial tcp 127.0.0.1:7079:
// connect: connection refused`, since they end up in the debug log.
// Thread-safe: no shared state; each call blocks its caller only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::net {

struct HttpUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  int port = 80;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // path and query, escaped, never empty
};

struct HttpRequest {
  std::string method;
  std::string url;
  HttpUrl parsed;
  std::string body;
  std::string contentType;  // empty: no Content-Type header
  // Read at most this many bytes of the answer's body and ignore the rest;
  // 0 reads it whole (a body past a large fixed limit is an error).
  size_t bodyCap = 0;
  // A descriptor (borrowed) that turns readable when the caller gives the
  // request up, such as a stop signal's signalfd: the request then ends at
  // once with "context canceled". -1: none.
  int cancelFd = -1;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Checks the method and parses the URL, like building a request object:
// `parse "<url>": <reason>` or `net/http: invalid method "<method>"`.
Result<HttpRequest> newHttpRequest(std::string method, std::string url, std::string body = {},
                                   std::string contentType = {});

// Sends the request and reads the whole answer before `timeout` runs out.
// Every status is a response; only transport failures are errors. Host names
// other than localhost are refused (no resolver: it could not be bounded by
// the deadline, and the daemon is loopback-only).
Result<HttpResponse> sendHttpRequest(const HttpRequest& request, std::chrono::milliseconds timeout);

// newHttpRequest then sendHttpRequest.
Result<HttpResponse> httpRequest(std::string method, std::string url, std::string body,
                                 std::string contentType, std::chrono::milliseconds timeout);

// Percent-escapes everything but unreserved characters, so a directory name
// with spaces, '?' or '/' stays one path segment.
std::string escapePathSegment(std::string_view segment);

}  // namespace orvane::net
