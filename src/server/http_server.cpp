/*
 * Serves HTTP/1.x with one thread per accepted connection, run by an AcceptLoop that HttpServer
 * owns. Each connection may first pass a peer check. It then loops: wait for a request's first
 * byte, read head and body through a DeadlineStream under separate timeouts, build a Request, call
 * the shared handler with a ConnWriter, and finish the reply, repeating while keep-alive holds.
 * Connections beyond the cap get a 503 from turnAway on the accept thread. shutdown sets stopping
 * so no connection takes another request, stops the loop, and waits for running connections up to
 * a grace period.
 */
#include "server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/accept_loop.h"
#include "base/strings.h"
#include "server/http_connection.h"
#include "server/refusal_log.h"

namespace orvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using detail::Clock;
using detail::ConnWriter;
using detail::DeadlineStream;
using detail::Ready;
using detail::statusLine;
using detail::waitFd;

// Shared through a shared_ptr by both accept-loop callbacks, and so by every connection thread.
struct HttpServer::State {
  Handler handler;
  HttpServerOptions options;
  // Read before each keep-alive decision and after each reply, so a stopping server ends
  // connections between requests.
  std::atomic<bool> stopping{false};
  RefusalLog refusals;
};

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStack = 4u << 20;  // sanitizer frames are several times larger
#else
// Hundreds of event streams each own a thread: the default 8 MiB
// reservation each would be wasteful.
constexpr size_t kThreadStack = 1u << 20;
#endif

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

// A whole plain-text reply that closes the connection.
std::string plainReply(int status, std::string_view text) {
  // Content-Length counts the added newline: a 10-byte text gives 11. A 503 also carries
  // Retry-After: 1.
  return statusLine(11, status) +
         fmt::format(
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}"
             "Connection: close\r\n\r\n{}\n",
             text.size() + 1, status == 503 ? "Retry-After: 1\r\n" : "", text);
}

// The write result is ignored because every caller returns, and so closes the connection, right
// after.
void sendPlain(DeadlineStream& s, const HttpServer::State& st, int status, std::string_view text) {
  s.setDeadline(Clock::now() + st.options.ioTimeout);
  s.writeAll(plainReply(status, text));
}

// Beyond the connection cap, on the accept loop's thread: a 503 written
// without waiting, then the close. What the client already sent is read
// first, since closing with unread bytes resets the connection and the
// reply would be lost.
void turnAway(HttpServer::State& st, UniqueFd conn) {
  // Drains without waiting: at most 16 reads of 4096 bytes, stopping at the first read that
  // returns nothing or fails.
  const int fd = conn.get();
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  // Logged first, like every refusal: once the client has its answer, the
  // log says why.
  st.refusals.write(st.options.logger, "connections", "peer={} status=503 reason={}",
                    peerAddress(fd),
                    fmt::format("too many connections ({} open)", st.options.maxConnections));
  // Built once and reused on every refusal.
  static const std::string reply = plainReply(
      503, "503 service unavailable: too many connections to the daemon; try again shortly");
  // Non-blocking, so the accept thread never stalls on a slow client. A full send buffer can cut
  // the reply short.
  [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

void serveConnection(const std::shared_ptr<HttpServer::State>& st, UniqueFd sock,
                     const Trigger& stop) {
  const int fd = sock.get();
  // Disables Nagle's delay so small replies and stream pieces go out at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  DeadlineStream stream(fd, stop.fd());
  // Only OtherUser and Unknown are refused; any other owner goes on to serve requests.
  if (st->options.checkPeer) {
    auto peer = st->options.checkPeer(fd);
    if (peer.owner == orvane::net::PeerOwner::OtherUser) {
      st->refusals.write(st->options.logger, "peer", "peer={} status=403 reason=another user: {}",
                         peerAddress(fd), peer.detail);
      sendPlain(stream, *st, 403, "403 forbidden: the daemon serves only its own user");
      return;
    }
    if (peer.owner == orvane::net::PeerOwner::Unknown) {
      st->refusals.write(st->options.logger, "lookup",
                         "peer={} status=503 reason=cannot tell who is connecting: {}",
                         peerAddress(fd), peer.detail);
      sendPlain(stream, *st, 503,
                "503 service unavailable: the daemon cannot tell who is connecting (" +
                    peer.detail + "); try again shortly");
      return;
    }
  }
  const HttpServerOptions& opt = st->options;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // The next request's first byte: the head has headerTimeout from then on.
    auto wait = first ? opt.headerTimeout : opt.idleTimeout;
    // Bytes already in the buffer (a pipelined request) skip the wait. A timeout, a stop or a poll
    // error closes the connection silently.
    if (buffer.size() == 0 && waitFd(fd, POLLIN, stop.fd(), Clock::now() + wait) != Ready::Yes) {
      return;
    }
    first = false;
    // headerTimeout runs again from the first byte until the head is complete, so a slow head is
    // dropped even after the first byte arrived.
    stream.setDeadline(Clock::now() + opt.headerTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(64u << 10);
    parser.body_limit(opt.maxBodyBytes);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    // Raised while reading the head when the declared Content-Length is above maxBodyBytes.
    if (ec == http::error::body_limit) {
      sendPlain(stream, *st, 413, "413 request body too large");
      return;
    }
    if (ec == net::error::timed_out) {
      st->refusals.write(st->options.logger, "slow", "peer={} reason={}", peerAddress(fd),
                         fmt::format("request head not complete within {} ms, dropped",
                                     opt.headerTimeout.count()));
      return;
    }
    // The client closed, or the server's stop fd fired (operation_aborted): nothing to reply.
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted) {
      return;
    }
    // Any other parse failure, including a head over 64 KiB, gets a 400.
    if (ec) {
      sendPlain(stream, *st, 400, "400 Bad Request");
      return;
    }

    Request req;
    auto& head = parser.get();
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    // Names keep the spelling the client sent, and repeated names become several values of one
    // header.
    for (const auto& field : head) {
      req.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string(field.value()));
    }
    // The interim 100 Continue goes out only when the client asked for it, before the body is
    // read.
    if (!parser.is_done()) {
      if (toLowerAscii(req.headers.get("Expect")) == "100-continue") {
        stream.setDeadline(Clock::now() + opt.ioTimeout);
        stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
      }
      stream.setDeadline(Clock::now() + opt.ioTimeout);
      // The body has ioTimeout for the whole read. Any failure, including a chunked body passing
      // the limit, marks it incomplete and keeps the bytes that arrived.
      http::read(stream, buffer, parser, ec);
      if (ec) req.bodyIncomplete = true;
    }
    req.body = std::move(parser.get().body());
    auto q = req.target.find('?');
    // With no '?', npos makes substr take the whole target as the path.
    req.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    // No plusIsSpace here: '+' in a path stays '+'.
    if (!percentDecode(req.rawPath, req.path)) {
      sendPlain(stream, *st, 400, "400 Bad Request: invalid URL escape");
      return;
    }
    req.remoteAddr = peerAddress(fd);
    req.localPort = localPort(fd);

    // A partly read body would leave its rest in the buffer to be parsed as the next request, so
    // keep-alive needs the full body. It also needs the client's consent and a server that is not
    // stopping.
    const bool keepAlive = parser.get().keep_alive() && !req.bodyIncomplete && !st->stopping.load();
    ConnWriter writer(stream, fd, stop.fd(), opt.ioTimeout, parser.get().version(),
                      req.method == "HEAD", keepAlive);
    st->handler(writer, req);
    // finish() returns false when the reply could not be sent or the connection must close.
    if (!writer.finish() || st->stopping.load()) return;
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  loop_ = std::make_unique<AcceptLoop>(
      [st = state_](UniqueFd conn, const Trigger& stop) {
        serveConnection(st, std::move(conn), stop);
      },
      AcceptLoop::Options{
          .stackBytes = kThreadStack,
          .maxConnections = state_->options.maxConnections,
          .overflow = [st = state_](UniqueFd conn) { turnAway(*st, std::move(conn)); }});
}

// Stops with zero grace.
HttpServer::~HttpServer() { shutdown(std::chrono::milliseconds(0)); }

Result<> HttpServer::serve(std::vector<UniqueFd> listeners) {
  return loop_->run(std::move(listeners));
}

Result<> HttpServer::serve(UniqueFd listener) { return loop_->run(std::move(listener)); }

// stopping is set before the loop stops, so connections woken by the stop already see it. Returns
// waitIdle's result for the grace period.
bool HttpServer::shutdown(std::chrono::milliseconds grace) {
  state_->stopping.store(true);
  loop_->stop();
  return loop_->waitIdle(grace);
}

void HttpServer::abandonRunning() { loop_->abandonRunning(); }

size_t HttpServer::activeConnections() const { return loop_->active(); }

namespace {

Result<UniqueFd> listenOn(const sockaddr* sa, socklen_t len, const std::string& addr) {
  // Reads errno when called, so it must come straight after the failing call.
  auto failed = [&](std::string_view step) {
    return fail(Error::fromErrno(errno).wrap(fmt::format("listen tcp {}: {}", addr, step)));
  };
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return failed("socket");
  }
  if (::bind(fd.get(), sa, len) != 0) return failed("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen");
  return fd;
}

}  // namespace

Result<UniqueFd> listenLoopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return listenOn(reinterpret_cast<sockaddr*>(&sa), sizeof sa, fmt::format("127.0.0.1:{}", port));
}

Result<UniqueFd> listenLoopback6(int port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_loopback;
  return listenOn(reinterpret_cast<sockaddr*>(&sa), sizeof sa, fmt::format("[::1]:{}", port));
}

// 0 when getsockname fails or the family is neither IPv4 nor IPv6, the value Request::localPort
// uses for unknown.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace orvane::server
