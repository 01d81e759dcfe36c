/*
 * Runs one outgoing HTTP/1.1 request and hands the response to caller callbacks as it arrives: the
 * status first, then body pieces, and either callback can stop the request. runStreamingRequest
 * parses the URL, turns it into an endpoint, and drives an Exchange. The Exchange runs each step
 * (connect, write, read header, read body) on its own io_context, on the calling thread. While the
 * exchange runs, a Canceller shared with other threads holds an abort callback, and cancel() posts
 * a socket close into that context. Failures become text errors prefixed with the method and
 * quoted URL, except cancellations and stops, which pass through unchanged.
 */
#include "server/event_stream_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>

#include "base/settings.h"
#include "base/strings.h"
#include "server/http_client.h"

namespace orvane::server {

const Error ErrCanceled("context canceled");
const Error ErrStopped("request stopped by its reader");

// Sets the flag and calls abort_ under the same lock. An attach racing with cancel therefore
// either sees the flag and refuses, or has its callback called.
void Canceller::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (abort_) abort_();
}

bool Canceller::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Refuses once cancelled, so a cancel that came before the exchange existed still stops it. On
// false the caller must not start the request.
bool Canceller::attach(std::function<void()> abort) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  abort_ = std::move(abort);
  return true;
}

// Clears only the callback, so a later cancel() cannot reach a destroyed exchange; the cancelled
// flag stays as it was.
void Canceller::detach() {
  std::lock_guard lock(mu_);
  abort_ = nullptr;
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Lowers only an ASCII capital in first place: "Connection refused" becomes "connection refused",
// matching the lower-case style of the messages built below.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Lower-cases the whole method, then capitalises its first letter: "POST" and "post" both give
// "Post". Used as the prefix of wrapped errors.
std::string opWord(std::string_view method) {
  std::string op = toLowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Accepts only http URLs. The host must be localhost (any case, mapped to the IPv4 loopback) or a
// literal IP address, because names are never looked up. url.port is narrowed to uint16_t as it
// stands.
Result<tcp::endpoint> endpointFor(const HttpUrl& url) {
  if (url.scheme != "http") {
    return fail(fmt::format("unsupported protocol scheme {}", quote(url.scheme)));
  }
  if (url.host.empty()) return fail("http: no Host in request URL");
  if (toLowerAscii(url.host) == "localhost") {
    return tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(url.port));
  }
  beast::error_code ec;
  auto addr = net::ip::make_address(url.host, ec);
  if (ec) {
    return fail(fmt::format("dial tcp: lookup {}: only IP addresses and localhost are supported",
                            url.host));
  }
  return tcp::endpoint(addr, static_cast<uint16_t>(url.port));
}

// One request on its own io_context, driven by the calling thread; a cancel
// posts the socket's closing into that context.
class Exchange {
 public:
  Exchange(const StreamingRequest& request, const HttpRequest& parsed, Canceller& canceller)
      : request_(request), parsed_(parsed), canceller_(canceller), stream_(ioc_) {}

  Result<> run(const tcp::endpoint& endpoint, const StreamHandlers& handlers) {
    const std::string dial = endpointText(endpoint);
    // A zero or negative timeout means no deadline. Otherwise one absolute time point is reapplied
    // by every runOp, so connect, write and all reads share a single budget rather than getting
    // one each.
    if (request_.timeout.count() > 0) deadline_ = Clock::now() + request_.timeout;

    // The socket is made by hand with SOCK_CLOEXEC and then given to the stream. When assign()
    // fails, nothing owns the descriptor yet, so it is closed here.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return fail(fmt::format("dial tcp {}: socket: {}", dial, errors::lastErrno().message()));
    beast::error_code ec;
    stream_.socket().assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(fmt::format("dial tcp {}: socket: {}", dial, lowerFirst(ec.message())));
    }

    // Cancellation is checked before the error codes. Closing the socket can make the pending
    // operation fail with several different codes, and stopped() maps any of them to ErrCanceled.
    ec = runOp([&](auto done) { stream_.async_connect(endpoint, done); });
    if (auto e = stopped(ec)) return fail(*e);
    if (ec == beast::error::timeout) return fail(fmt::format("dial tcp {}: i/o timeout", dial));
    if (ec) return fail(fmt::format("dial tcp {}: connect: {}", dial, lowerFirst(ec.message())));

    http::request<http::string_body> req;
    req.version(11);
    req.method_string(request_.method);
    req.target(parsed_.parsed.target);
    req.set(http::field::host, parsed_.parsed.hostHeader);
    req.set(http::field::user_agent, std::string("orvane/") + settings::kVersion);
    // Caller headers are set after Host and User-Agent, so a caller's value for either replaces
    // the default.
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    req.body() = request_.body;
    req.prepare_payload();
    ec = runOp([&](auto done) { http::async_write(stream_, req, done); });
    if (auto e = stopped(ec)) return fail(*e);
    if (ec == beast::error::timeout) return fail("context deadline exceeded");
    if (ec) return fail(fmt::format("write tcp {}: {}", dial, lowerFirst(ec.message())));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // No cap on the body size, since a streamed response may keep coming for as long as the server
    // sends.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD reply carries headers only, so the parser must not wait for a body after them.
    if (request_.method == "HEAD") parser.skip(true);
    ec = runOp([&](auto done) { http::async_read_header(stream_, buffer, parser, done); });
    if (ec) return readFailure(ec, dial, false);
    // Returning false from onStatus ends the request with ErrStopped before any body byte is read.
    if (handlers.onStatus && !handlers.onStatus(static_cast<int>(parser.get().result_int()))) {
      return fail(ErrStopped);
    }

    // buffer_body writes straight into this stack array, and each pass resets data and size. The
    // bytes received are what the parser consumed: reading 1000 bytes leaves size at 65536 - 1000,
    // so got is 1000.
    char chunk[64 * 1024];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      ec = runOp([&](auto done) { http::async_read_some(stream_, buffer, parser, done); });
      // need_buffer only means the array is full. It is cleared so the data is handed over and the
      // loop reads again.
      if (ec == http::error::need_buffer) ec = {};
      size_t got = sizeof chunk - parser.get().body().size;
      // Data is delivered before the error is examined, so bytes that arrived together with a
      // final error still reach onData.
      if (got > 0 && handlers.onData && !handlers.onData(std::string_view(chunk, got))) {
        return fail(ErrStopped);
      }
      if (ec) return readFailure(ec, dial, true);
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return {};
  }

  // Posts the closing of the socket; called by the canceller under its lock.
  void abort() {
    // Posting makes the close run inside ioc_.run() on the request's own thread. If no operation
    // is pending, the handler waits in the queue and closes the socket when the next runOp runs
    // the context, so that step fails as well.
    net::post(ioc_, [this] {
      beast::error_code ignored;
      stream_.socket().close(ignored);
    });
  }

 private:
  static std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return fmt::format("{}:{}", host, ep.port());
  }

  template <class Start>
  beast::error_code runOp(Start start) {
    if (deadline_) {
      stream_.expires_at(*deadline_);
    } else {
      stream_.expires_never();
    }
    beast::error_code result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // A failure caused by a cancellation is the cancellation.
  std::optional<Error> stopped(const beast::error_code& ec) {
    // Any error seen after cancel() is taken as the cancellation, whatever its code.
    if (ec && canceller_.cancelled()) return ErrCanceled;
    return std::nullopt;
  }

  // headerDone picks the deadline wording: still waiting for the header, or already reading the
  // body.
  std::unexpected<Error> readFailure(const beast::error_code& ec, const std::string& dial,
                                     bool headerDone) {
    if (auto e = stopped(ec)) return fail(*e);
    if (ec == beast::error::timeout) {
      return fail(headerDone ? "context deadline exceeded (Client.Timeout or context cancellation "
                               "while reading body)"
                             : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                               "headers)");
    }
    // end_of_stream means the peer closed before the response began. partial_message and eof mean
    // it closed part-way through. Other errors from Beast's HTTP category mean the bytes could not
    // be parsed.
    if (ec == http::error::end_of_stream) return fail("EOF");
    if (ec == http::error::partial_message || ec == net::error::eof) return fail("unexpected EOF");
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return fail(fmt::format("malformed HTTP response: {}", ec.message()));
    }
    return fail(fmt::format("read tcp {}: {}", dial, lowerFirst(ec.message())));
  }

  // References only: the Exchange must not outlive the arguments of runStreamingRequest.
  const StreamingRequest& request_;
  const HttpRequest& parsed_;
  Canceller& canceller_;
  std::optional<Clock::time_point> deadline_;
  // Declared before stream_ so the context exists when the stream is built from it, and outlives
  // it on destruction.
  net::io_context ioc_;
  beast::tcp_stream stream_;
};

}  // namespace

Result<> runStreamingRequest(const StreamingRequest& request, Canceller& canceller,
                             const StreamHandlers& handlers) {
  auto parsed = newHttpRequest(request.method, request.url);
  if (!parsed) return fail(parsed.error());
  // Cancellations and stops are returned unwrapped so errors::is still matches them. Any other
  // error gains the method word and the quoted URL, e.g. "Post" for a POST.
  auto wrapOp = [&](const Error& e) {
    if (errors::is(e, ErrCanceled) || errors::is(e, ErrStopped)) return e;
    return e.wrap(fmt::format("{} {}", opWord(request.method), quote(request.url)));
  };
  auto endpoint = endpointFor(parsed->parsed);
  if (!endpoint) return fail(wrapOp(endpoint.error()));
  // Detaches before the exchange it points at is destroyed.
  struct Attachment {
    Canceller& canceller;
    ~Attachment() { canceller.detach(); }
  };
  try {
    Exchange exchange(request, *parsed, canceller);
    // The Exchange exists before attach, so the abort lambda points at a live object. If already
    // cancelled, the request ends here without connecting.
    if (!canceller.attach([&exchange] { exchange.abort(); })) return fail(ErrCanceled);
    Attachment attached{canceller};
    auto result = exchange.run(*endpoint, handlers);
    if (!result) return fail(wrapOp(result.error()));
    return {};
  } catch (const std::exception& e) {
    // Asio reports resource exhaustion (no descriptors, no memory) by throwing.
    return fail(wrapOp(Error(e.what())));
  }
}

}  // namespace orvane::server
