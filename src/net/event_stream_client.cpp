/*
 * Runs one streaming HTTP request on the caller's thread, handing the status and body pieces to
 * callbacks as they arrive. A Canceller lets another thread stop it. runStreamingRequest parses
 * the URL, builds an Exchange that owns a private io_context and socket, attaches the exchange's
 * abort to the Canceller, and detaches it when done. Exchange::run connects, writes the request,
 * reads the header, then loops reading body pieces into a fixed buffer. Each step runs the
 * io_context until it completes, so a cancel posted into that context closes the socket and ends
 * whichever step is running.
 */
#include "net/event_stream_client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "net/client_transport.h"
#include "net/http_client.h"

namespace orvane::net {

const Error ErrCanceled("context canceled");
const Error ErrStopped("request stopped by its reader");

// The flag is set before abort is called, both under mu_. A request that attaches later sees
// cancelled_, and one attached now gets its socket closed.
void Canceller::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (abort_) abort_();
}

bool Canceller::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Refusing to attach once cancelled covers the case where cancel() ran before the request
// attached: that request ends at once with ErrCanceled.
bool Canceller::attach(std::function<void()> abort) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  abort_ = std::move(abort);
  return true;
}

// abort_ is cleared under the lock, so once detach returns, a later cancel() cannot call into an
// Exchange that is gone.
void Canceller::detach() {
  std::lock_guard lock(mu_);
  abort_ = nullptr;
}

namespace {

// beast, http, asio and tcp: the HTTP layer's names (client_transport.h).
using namespace transport;
using Clock = std::chrono::steady_clock;

// One request on its own io_context, driven by the calling thread; a cancel
// posts the socket's closing into that context.
class Exchange {
 public:
  Exchange(const StreamingRequest& request, const HttpRequest& parsed, Canceller& canceller)
      : request_(request), parsed_(parsed), canceller_(canceller), stream_(ioc_) {}

  Result<> run(const tcp::endpoint& endpoint, const StreamHandlers& handlers) {
    const std::string dial = endpointText(endpoint);
    // A timeout of zero or less leaves deadline_ empty, which runOp turns into no expiry at all.
    if (request_.timeout.count() > 0) deadline_ = Clock::now() + request_.timeout;

    if (auto opened = openSocket(stream_, endpoint, dial); !opened) return fail(opened.error());
    auto ec = runOp([&](auto done) { stream_.async_connect(endpoint, done); });
    // Checked before the connect error, so a socket closed by cancel() reports ErrCanceled rather
    // than a connection failure.
    if (auto e = stopped(ec)) return fail(*e);
    if (ec) return fail(connectFailure(ec, dial));
    // With no deadline, time_point::max() is passed as the bound.
    if (auto same = requireSameUserServer(stream_.socket().native_handle(), endpoint, dial,
                                          deadline_.value_or(Clock::time_point::max()));
        !same) {
      return fail(same.error());
    }

    auto req = buildRequest(request_.method, parsed_.parsed, request_.headers, request_.body);
    ec = runOp([&](auto done) { http::async_write(stream_, req, done); });
    if (auto e = stopped(ec)) return fail(*e);
    if (ec == beast::error::timeout) return fail("context deadline exceeded");
    if (ec) return fail(fmt::format("write tcp {}: {}", dial, lowerFirst(ec.message())));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The limit is set to the maximum rather than left unset, so a body that never ends is never
    // cut off by a size limit.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD answer has no body even when it states a length; skip makes the parser finish after
    // the header.
    if (request_.method == "HEAD") parser.skip(true);
    ec = runOp([&](auto done) { http::async_read_header(stream_, buffer, parser, done); });
    if (ec) return readFailed(ec, dial, false);
    // onStatus runs before any body byte is read, so returning false leaves the body unread, and
    // the test sees empty data.
    if (handlers.onStatus && !handlers.onStatus(static_cast<int>(parser.get().result_int()))) {
      return fail(ErrStopped);
    }

    // 64 KiB is the most that one read hands to onData.
    char chunk[64 * 1024];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      ec = runOp([&](auto done) { http::async_read_some(stream_, buffer, parser, done); });
      // need_buffer only means the chunk is full; its bytes are delivered and the loop hands the
      // parser the chunk again.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers body().size by what it wrote, so the delivered length is the difference.
      // For example, 14 bytes written leaves size 65522, and got is 14.
      size_t got = sizeof chunk - parser.get().body().size;
      // Bytes already read are handed over before the error is checked, so a body cut short still
      // delivers its partial data ("abc" in the cut-short test case).
      if (got > 0 && handlers.onData && !handlers.onData(std::string_view(chunk, got))) {
        return fail(ErrStopped);
      }
      if (ec) return readFailed(ec, dial, true);
    }
    beast::error_code ignored;
    // Shutdown errors are ignored because the body is already complete.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return {};
  }

  // Posts the closing of the socket; called by the canceller under its lock.
  void abort() {
    // Only posts the close. The close then runs on the request thread inside ioc_.run(), so the
    // socket is touched from that one thread, and the canceller's lock is held only for the post.
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      stream_.socket().close(ignored);
    });
  }

 private:
  template <class Start>
  beast::error_code runOp(Start start) {
    // Every step re-arms the same absolute deadline, so the timeout covers the whole exchange
    // rather than each step.
    if (deadline_) {
      stream_.expires_at(*deadline_);
    } else {
      stream_.expires_never();
    }
    beast::error_code result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // run() leaves the context stopped once it runs out of work, so without restart the next
    // step's run() would return at once.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // A failure caused by a cancellation is the cancellation.
  std::optional<Error> stopped(const beast::error_code& ec) {
    // Any error while the canceller is set counts as the cancellation, because the socket being
    // closed shows up as an ordinary error code.
    if (ec && canceller_.cancelled()) return ErrCanceled;
    return std::nullopt;
  }

  std::unexpected<Error> readFailed(const beast::error_code& ec, const std::string& dial,
                                    bool headerDone) {
    if (auto e = stopped(ec)) return fail(*e);
    return fail(readFailure(ec, headerDone, dial));
  }

  const StreamingRequest& request_;
  const HttpRequest& parsed_;
  Canceller& canceller_;
  std::optional<Clock::time_point> deadline_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
};

}  // namespace

Result<> runStreamingRequest(const StreamingRequest& request, Canceller& canceller,
                             const StreamHandlers& handlers) {
  auto parsed = newHttpRequest(request.method, request.url);
  if (!parsed) return fail(parsed.error());
  auto wrapOp = [&](const Error& e) {
    // Cancellation and handler stops are returned unwrapped, so callers can compare them and the
    // message stays "context canceled".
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
    // If cancel() came first, the request ends here before any connection is opened; the test sees
    // no request at the server.
    if (!canceller.attach([&exchange] { exchange.abort(); })) return fail(ErrCanceled);
    // Declared after exchange, so it is destroyed first. abort_ is cleared before the Exchange it
    // calls goes away, also when run throws.
    Attachment attached{canceller};
    auto result = exchange.run(*endpoint, handlers);
    if (!result) return fail(wrapOp(result.error()));
    return {};
  } catch (const std::exception& e) {
    // Asio reports resource exhaustion (no descriptors, no memory) by throwing.
    return fail(wrapOp(Error(e.what())));
  }
}

}  // namespace orvane::net
