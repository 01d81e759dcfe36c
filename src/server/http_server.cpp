#include "server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "server/http_connection.h"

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

struct HttpServer::State {
  Handler handler;
  HttpServerOptions options;
  UniqueFd stopFd;  // an eventfd, written once by shutdown(), never read
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable idle;
  size_t active = 0;
};

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStack = 4u << 20;  // sanitizer frames are several times larger
#else
constexpr size_t kThreadStack = 1u << 20;
#endif

// Runs `fn` on a detached thread with a modest stack: hundreds of event
// streams each own a thread, and the default 8 MiB reservation is wasteful.
bool spawnDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return false;
  }
  return true;
}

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

void sendPlain(DeadlineStream& s, const HttpServer::State& st, int status, std::string_view text) {
  s.setDeadline(Clock::now() + st.options.ioTimeout);
  s.writeAll(statusLine(11, status) +
             fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                         "Connection: close\r\n\r\n{}\n",
                         text.size() + 1, text));
}

void serveConnection(const std::shared_ptr<HttpServer::State>& st, UniqueFd sock) {
  const int fd = sock.get();
  DeadlineStream stream(fd, st->stopFd.get());
  if (st->options.allowPeer && !st->options.allowPeer(fd)) {
    sendPlain(stream, *st, 403, "403 forbidden: the daemon serves only its own user");
    return;
  }
  const HttpServerOptions& opt = st->options;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // The next request's first byte: the head has headerTimeout from then on.
    auto wait = first ? opt.headerTimeout : opt.idleTimeout;
    if (buffer.size() == 0 &&
        waitFd(fd, POLLIN, st->stopFd.get(), Clock::now() + wait) != Ready::Yes) {
      return;
    }
    first = false;
    stream.setDeadline(Clock::now() + opt.headerTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(64u << 10);
    parser.body_limit(opt.maxBodyBytes);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      sendPlain(stream, *st, 413, "413 request body too large");
      return;
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::timed_out ||
        ec == net::error::operation_aborted) {
      return;
    }
    if (ec) {
      sendPlain(stream, *st, 400, "400 Bad Request");
      return;
    }

    Request req;
    auto& head = parser.get();
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& field : head) {
      req.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string(field.value()));
    }
    if (!parser.is_done()) {
      if (toLowerAscii(req.headers.get("Expect")) == "100-continue") {
        stream.setDeadline(Clock::now() + opt.ioTimeout);
        stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
      }
      stream.setDeadline(Clock::now() + opt.ioTimeout);
      http::read(stream, buffer, parser, ec);
      if (ec) req.bodyIncomplete = true;
    }
    req.body = std::move(parser.get().body());
    auto q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    if (!percentDecode(req.rawPath, req.path)) {
      sendPlain(stream, *st, 400, "400 Bad Request: invalid URL escape");
      return;
    }
    req.remoteAddr = peerAddress(fd);

    const bool keepAlive = parser.get().keep_alive() && !req.bodyIncomplete && !st->stopping.load();
    ConnWriter writer(stream, fd, st->stopFd.get(), opt.ioTimeout, parser.get().version(),
                      req.method == "HEAD", keepAlive);
    st->handler(writer, req);
    if (!writer.finish() || st->stopping.load()) return;
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  state_->stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

HttpServer::~HttpServer() {
  shutdown(std::chrono::milliseconds(0));
  if (abandoned_) return;
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->active == 0; });
}

Result<> HttpServer::serve(UniqueFd listener) {
  auto st = state_;
  for (;;) {
    if (st->stopping.load()) return {};
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {st->stopFd.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("accept: {}", Error::fromErrno(errno).message()));
    }
    if (fds[1].revents & POLLIN) return {};
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // Linux hands a pending connection's own network error to accept(): a
      // client that vanished must not end the server for everyone.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO ||
          errno == ECONNRESET || errno == ENETDOWN || errno == ENOPROTOOPT || errno == EHOSTDOWN ||
          errno == ENONET || errno == EHOSTUNREACH || errno == EOPNOTSUPP || errno == ENETUNREACH ||
          errno == EPERM) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: let streams end before trying again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return fail(fmt::format("accept: {}", Error::fromErrno(errno).message()));
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(st->mu);
      ++st->active;
    }
    auto sock = std::make_shared<UniqueFd>(c);
    bool started = spawnDetached([st, sock] {
      serveConnection(st, std::move(*sock));
      std::lock_guard lock(st->mu);
      if (--st->active == 0) st->idle.notify_all();
    });
    if (!started) {
      std::lock_guard lock(st->mu);
      if (--st->active == 0) st->idle.notify_all();
    }
  }
}

bool HttpServer::shutdown(std::chrono::milliseconds grace) {
  if (!state_->stopping.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->stopFd.get(), &one, sizeof one);
  }
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, grace, [&] { return state_->active == 0; });
}

size_t HttpServer::activeConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

Result<UniqueFd> listenLoopback(int port) {
  std::string addr = fmt::format("127.0.0.1:{}", port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return fail(fmt::format("listen tcp {}: socket: {}", addr, Error::fromErrno(errno).message()));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(fmt::format("listen tcp {}: bind: {}", addr, Error::fromErrno(errno).message()));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(fmt::format("listen tcp {}: listen: {}", addr, Error::fromErrno(errno).message()));
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace orvane::server
