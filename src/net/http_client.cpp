/*
 * Implements a small blocking HTTP/1.1 client. newHttpRequest checks the method and parses the URL
 * into scheme, host, port and an escaped request target. sendHttpRequest finds the endpoint and
 * runs one exchange on a private io_context: connect, write and read, all under one absolute
 * deadline. A readable cancelFd aborts any step. The body is read whole up to kMaxBody, or piece
 * by piece up to bodyCap when the caller set one. Every error is prefixed with the method word and
 * the quoted URL.
 */
#include "net/http_client.h"

#include <fmt/format.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "base/strings.h"
#include "net/client_transport.h"

namespace orvane::net {
namespace {

// beast, http, asio and tcp: the HTTP layer's names (client_transport.h).
using namespace transport;
using Clock = std::chrono::steady_clock;

// Far above any answer of the daemon; a runaway peer cannot exhaust memory.
constexpr uint64_t kMaxBody = 64ull << 20;

// The RFC 3986 unreserved set: the only bytes that escapePathSegment leaves as they are.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// HTTP token characters: visible ASCII except the listed separators; a method containing any other
// byte is refused.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

// Escapes what may not appear raw in a request target; existing escapes stay.
Result<std::string> escapeTarget(std::string_view raw) {
  // Sub-delimiters plus ':', '@', '/', '?' and '%' pass through, so an already escaped %2F stays
  // one escape instead of becoming %252F.
  static constexpr std::string_view kRawOk = "!$&'()*+,;=:@/?%";
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    // A '%' needs two hex digits after it; "a%2" or "%zz" fails with up to three bytes quoted.
    if (c == '%' && (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2]))) {
      return fail(fmt::format("invalid URL escape {}", quote(raw.substr(i, 3))));
    }
    if (isUnreserved(c) || kRawOk.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Any other byte, non-ASCII included, becomes %XX in upper-case hex, e.g. a space → %20 and
      // byte 0xC3 → %C3.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<HttpUrl> parseUrl(std::string_view url) {
  for (char c : url) {
    // Control bytes anywhere in the URL are refused before any parsing.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  HttpUrl u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  // A scheme starts with a letter and may go on with digits, '+', '-' or '.'. Anything else, or
  // "://" at the very start, is the missing-scheme error.
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("missing protocol scheme");
  }
  u.scheme = toLowerAscii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The fragment is dropped; it is never part of a request target.
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("user info is not supported");
  // The Host header keeps the authority as written, brackets and port included.
  u.hostHeader = std::string(authority);

  std::string_view host = authority, port;
  // For a bracketed host, the host is what lies between the brackets, and only ":port" may follow
  // the ']'.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return fail(fmt::format("invalid port {} after host", quote(after)));
    }
    port = after;
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // A bare ":" leaves the port unset, as does no colon at all.
  if (port.size() > 1) {
    int value = 0;
    for (char c : port.substr(1)) {
      // The check runs before each digit is added, so a long digit string cannot overflow int.
      // ":655360" fails at its last digit, once value is 65536.
      if (c < '0' || c > '9' || value > 65535) {
        return fail(fmt::format("invalid port {} after host", quote(port)));
      }
      value = value * 10 + (c - '0');
    }
    // Catches a value that went over on the last digit, e.g. ":65536".
    if (value > 65535) return fail(fmt::format("invalid port {} after host", quote(port)));
    u.port = value;
  }
  for (char c : host) {
    // Host bytes are limited to unreserved characters, ':' and '%'; anything else is refused.
    bool ok = isUnreserved(static_cast<unsigned char>(c)) || c == ':' || c == '%';
    if (!ok)
      return fail(fmt::format("invalid character {} in host name", quote(std::string(1, c))));
  }
  u.host = std::string(host);

  auto target = escapeTarget(tail);
  if (!target) return fail(target.error());
  u.target = target->empty() || target->front() == '?' ? "/" + *target : *target;
  return u;
}

// A zero-timeout poll. It is true once the descriptor has data, is hung up or is in error, so a
// closed pipe also counts as a cancel.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Runs one asynchronous operation to completion on the calling thread; the
// stream's expiry turns a stall into beast::error::timeout, and `cancelFd`
// (when not -1) turning readable aborts it (asio::error::operation_aborted).
template <class Start>
beast::error_code runOp(asio::io_context& ioc, Start start, int cancelFd = -1,
                        beast::tcp_stream* stream = nullptr) {
  beast::error_code result;
  bool finished = false;
  // finished tells the polling loop that the handler ran; result keeps its error code.
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    finished = true;
  });
  // Without a cancel descriptor the context simply runs until the operation completes or the
  // stream's expiry fires.
  if (cancelFd < 0 || !stream) {
    ioc.restart();
    ioc.run();
    return result;
  }
  while (!finished) {
    // The descriptor is checked between 20 ms slices of run_for, so a cancel is noticed within
    // about 20 ms.
    if (readable(cancelFd)) {
      // cancel() makes the pending operation complete as aborted. Running the context again lets
      // its handler finish before the captured locals go away.
      stream->cancel();
      ioc.restart();
      ioc.run();
      // Returns operation_aborted whatever the handler recorded; exchange maps that to "context
      // canceled".
      return asio::error::operation_aborted;
    }
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(20));
  }
  return result;
}

// Go's words for a request given up by its caller.
Error cancelled() { return Error("context canceled"); }

// The header, then the body piece by piece until `cap` bytes are in; the rest
// is never read (the connection is simply closed).
Result<HttpResponse> readCapped(asio::io_context& ioc, beast::tcp_stream& stream,
                                beast::flat_buffer& buffer, Clock::time_point deadline, size_t cap,
                                bool head, const std::string& dial) {
  http::response_parser<http::buffer_body> parser;
  // Not boost::none: this Beast compares lengths against an empty optional
  // as if it were a limit of zero.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (head) parser.skip(true);
  stream.expires_at(deadline);
  auto ec = runOp(ioc, [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
  if (ec) return fail(readFailure(ec, false, dial, kMaxBody));
  std::string body;
  char chunk[8192];
  // Reading stops once cap bytes are in, even mid-body. Each read adds up to 8192 bytes, so body
  // can pass cap and is trimmed below: cap 10000 reads two pieces (16384 bytes) and keeps 10000.
  while (!parser.is_done() && body.size() < cap) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    ec = runOp(ioc, [&](auto done) { http::async_read(stream, buffer, parser, done); });
    // need_buffer only reports that the 8 KiB piece is full.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return fail(readFailure(ec, true, dial, kMaxBody));
    body.append(chunk, sizeof chunk - parser.get().body().size);
  }
  if (body.size() > cap) body.resize(cap);
  return HttpResponse{.status = static_cast<int>(parser.get().result_int()),
                      .body = std::move(body)};
}

Result<HttpResponse> exchange(const HttpRequest& request, const tcp::endpoint& endpoint,
                              std::chrono::milliseconds timeout) {
  const std::string dial = endpointText(endpoint);
  // One deadline serves connect, write and read, so the timeout bounds the whole exchange, not
  // each step.
  const auto deadline = Clock::now() + timeout;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);

  if (auto opened = openSocket(stream, endpoint, dial); !opened) return fail(opened.error());
  stream.expires_at(deadline);
  const int cancelFd = request.cancelFd;
  auto ec = runOp(
      ioc, [&](auto done) { stream.async_connect(endpoint, done); }, cancelFd, &stream);
  // A cancel during connect reads as "context canceled", not as a connection error.
  if (ec == asio::error::operation_aborted) return fail(cancelled());
  if (ec) return fail(connectFailure(ec, dial));
  if (auto same = requireSameUserServer(stream.socket().native_handle(), endpoint, dial, deadline);
      !same) {
    return fail(same.error());
  }

  std::vector<std::pair<std::string, std::string>> headers;
  if (!request.contentType.empty()) headers.emplace_back("Content-Type", request.contentType);
  auto req = buildRequest(request.method, request.parsed, headers, request.body);

  stream.expires_at(deadline);
  ec = runOp(
      ioc, [&](auto done) { http::async_write(stream, req, done); }, cancelFd, &stream);
  if (ec == asio::error::operation_aborted) return fail(cancelled());
  if (ec == beast::error::timeout) {
    return fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  if (ec) return fail(fmt::format("write tcp {}: {}", dial, lowerFirst(ec.message())));

  beast::flat_buffer buffer;
  // A positive bodyCap selects the capped reader, which returns what fit instead of failing on a
  // large body.
  if (request.bodyCap > 0) {
    return readCapped(ioc, stream, buffer, deadline, request.bodyCap, request.method == "HEAD",
                      dial);
  }
  http::response_parser<http::string_body> parser;
  // A body beyond kMaxBody fails the read instead of growing without bound.
  parser.body_limit(kMaxBody);
  if (request.method == "HEAD") parser.skip(true);
  stream.expires_at(deadline);
  ec = runOp(
      ioc, [&](auto done) { http::async_read(stream, buffer, parser, done); }, cancelFd, &stream);
  if (ec == asio::error::operation_aborted) return fail(cancelled());
  // Whether the header was complete selects the wording of the read failure.
  if (ec) return fail(readFailure(ec, parser.is_header_done(), dial, kMaxBody));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  auto& res = parser.get();
  return HttpResponse{.status = static_cast<int>(res.result_int()), .body = std::move(res.body())};
}

}  // namespace

Result<HttpRequest> newHttpRequest(std::string method, std::string url, std::string body,
                                   std::string contentType) {
  // An empty method means GET.
  if (method.empty()) method = "GET";
  for (char c : method) {
    if (!isTokenChar(static_cast<unsigned char>(c))) {
      return fail(fmt::format("net/http: invalid method {}", quote(method)));
    }
  }
  auto parsed = parseUrl(url);
  // URL errors are wrapped as parse "<url>": <reason>.
  if (!parsed) return fail(parsed.error().wrap(fmt::format("parse {}", quote(url))));
  return HttpRequest{.method = std::move(method),
                     .url = std::move(url),
                     .parsed = std::move(*parsed),
                     .body = std::move(body),
                     .contentType = std::move(contentType)};
}

Result<HttpResponse> sendHttpRequest(const HttpRequest& request,
                                     std::chrono::milliseconds timeout) {
  // Every failure, including endpoint lookup and thrown exceptions, is prefixed with the method
  // word and the quoted URL.
  auto wrapOp = [&](const Error& e) {
    return e.wrap(fmt::format("{} {}", opWord(request.method), quote(request.url)));
  };
  auto endpoint = endpointFor(request.parsed);
  if (!endpoint) return fail(wrapOp(endpoint.error()));
  try {
    auto response = exchange(request, *endpoint, timeout);
    if (!response) return fail(wrapOp(response.error()));
    return response;
  } catch (const std::exception& e) {
    // Asio reports resource exhaustion (no descriptors, no memory) by throwing.
    return fail(wrapOp(Error(e.what())));
  }
}

Result<HttpResponse> httpRequest(std::string method, std::string url, std::string body,
                                 std::string contentType, std::chrono::milliseconds timeout) {
  auto request =
      newHttpRequest(std::move(method), std::move(url), std::move(body), std::move(contentType));
  if (!request) return fail(request.error());
  return sendHttpRequest(*request, timeout);
}

// Escapes every byte outside the unreserved set, '/' included, so the result is a single path
// segment or query value: "a b/c" → "a%20b%2Fc".
std::string escapePathSegment(std::string_view segment) {
  std::string out;
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace orvane::net
