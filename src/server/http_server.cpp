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

namespace orvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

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

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

enum class Ready { Yes, TimedOut, Stopped, Error };

// Waits for `events` on fd, giving up at the deadline or, when stopFd >= 0,
// when the server stops.
Ready waitFd(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Error;
    }
    if (n == 0) return Ready::TimedOut;
    if (stopFd >= 0 && (fds[1].revents & POLLIN)) return Ready::Stopped;
    return Ready::Yes;
  }
}

// A non-blocking connected socket seen by Beast as a synchronous stream
// whose reads (interruptible by the server's stop) and writes give up at a
// deadline.
class DeadlineStream {
 public:
  DeadlineStream(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
        if (!wait(POLLIN, stopFd_, ec)) return 0;
      }
    }
    return 0;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      return sendSome(b.data(), b.size(), ec);
    }
    return 0;
  }

  // Writes all of `data`; false when the client is gone or too slow.
  // `more`: further data follows at once, so the kernel may hold this back
  // to fill a packet.
  bool writeAll(std::string_view data, bool more = false) {
    while (!data.empty()) {
      beast::error_code ec;
      size_t n = sendSome(data.data(), data.size(), ec, more);
      if (ec) return false;
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  size_t sendSome(const void* p, size_t len, beast::error_code& ec, bool more = false) {
    for (;;) {
      ssize_t n = ::send(fd_, p, len, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      // A reply in progress is finished even while the server stops.
      if (!wait(POLLOUT, -1, ec)) return 0;
    }
  }

  bool wait(short events, int stopFd, beast::error_code& ec) {
    switch (waitFd(fd_, events, stopFd, deadline_)) {
      case Ready::Yes:
        return true;
      case Ready::TimedOut:
        ec = net::error::timed_out;
        return false;
      case Ready::Stopped:
        ec = net::error::operation_aborted;
        return false;
      case Ready::Error:
        ec = beast::error_code(errno, beast::system_category());
        return false;
    }
    return false;
  }

  int fd_;
  int stopFd_;
  Clock::time_point deadline_ = Clock::now();
};

std::string statusLine(unsigned version, int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                     std::string_view(reason.data(), reason.size()));
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// One reply on one connection: buffered until the handler returns, unless it
// flushes, which turns the reply into a stream (chunked for HTTP/1.1).
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(DeadlineStream& stream, int fd, const HttpServer::State& state, unsigned version,
             bool head, bool keepAlive)
      : stream_(stream),
        fd_(fd),
        state_(state),
        version_(version),
        head_(head),
        keepAlive_(keepAlive) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (broken_) return false;
    if (!bodyAllowed(status_) || head_) return true;
    // A stream sends large pieces as they are: hundreds of streams each
    // holding a copy of every snapshot would add up.
    if (started_ && chunked_ && data.size() >= (16u << 10)) {
      return flush() && send(fmt::format("{:x}\r\n", data.size()), true) && send(data, true) &&
             send("\r\n");
    }
    body_.append(data);
    if (started_ && body_.size() >= (64u << 10)) return flush();
    return true;
  }
  bool flush() override {
    if (status_ == 0) status_ = 200;
    if (broken_) return false;
    if (!started_) {
      started_ = true;
      // A stream has no length; HTTP/1.0 peers read it until the close.
      chunked_ = version_ >= 11 && bodyAllowed(status_) && !head_;
      if (!chunked_) keepAlive_ = false;
      if (!send(head(std::nullopt))) return false;
    }
    if (body_.empty()) return true;
    bool ok = chunked_ ? send(fmt::format("{:x}\r\n", body_.size()), true) && send(body_, true) &&
                             send("\r\n")
                       : send(body_);
    body_.clear();
    if (body_.capacity() > (16u << 10)) std::string().swap(body_);
    return ok;
  }
  [[nodiscard]] bool canFlush() const override { return true; }

  StreamWait waitStream(int wakeFd, std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd fds[3] = {
          {fd_, POLLIN | POLLRDHUP, 0}, {state_.stopFd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(fds, wakeFd >= 0 ? 3 : 2, remainingMs(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StreamWait::ClientGone;
      }
      if (n == 0) return StreamWait::TimedOut;
      if (fds[1].revents & POLLIN) return StreamWait::ClientGone;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return StreamWait::ClientGone;
      if (fds[0].revents & POLLIN) {
        // A streaming client has nothing more to say: drain what it sends,
        // and notice when it closes.
        char sink[4096];
        ssize_t r = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return StreamWait::ClientGone;
      }
      if (wakeFd >= 0 && (fds[2].revents & POLLIN)) return StreamWait::Woken;
    }
  }

  // Sends whatever is left; false when the connection must close.
  bool finish() {
    if (status_ == 0) status_ = 200;
    if (broken_) return false;
    if (!started_) {
      started_ = true;
      std::string out =
          head(bodyAllowed(status_) ? std::optional<size_t>(body_.size()) : std::nullopt);
      if (head_ || body_.empty()) return send(out) && keepAlive_;
      // Large bodies go out as they are rather than copied behind the head.
      if (body_.size() > (16u << 10)) return send(out, true) && send(body_) && keepAlive_;
      out += body_;
      return send(out) && keepAlive_;
    }
    if (chunked_) {
      std::string tail;
      if (!body_.empty()) tail = fmt::format("{:x}\r\n{}\r\n", body_.size(), body_);
      tail += "0\r\n\r\n";
      return send(tail) && keepAlive_;
    }
    send(body_);
    return false;
  }

 private:
  std::string head(std::optional<size_t> contentLength) {
    if (!headers_.has("Content-Type") && bodyAllowed(status_) && !body_.empty()) {
      headers_.set("Content-Type", "text/plain; charset=utf-8");
    }
    std::string out = statusLine(version_, status_);
    for (const auto& [name, value] : headers_.all()) {
      if (value.find_first_of("\r\n") != std::string::npos) continue;  // never split a header
      if (toLowerAscii(name) == "content-length" || toLowerAscii(name) == "connection" ||
          toLowerAscii(name) == "transfer-encoding") {
        continue;
      }
      out += fmt::format("{}: {}\r\n", name, value);
    }
    if (contentLength) out += fmt::format("Content-Length: {}\r\n", *contentLength);
    if (started_ && chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  bool send(std::string_view data, bool more = false) {
    stream_.setDeadline(Clock::now() + state_.options.ioTimeout);
    if (!stream_.writeAll(data, more)) broken_ = true;
    return !broken_;
  }

  DeadlineStream& stream_;
  int fd_;
  const HttpServer::State& state_;
  unsigned version_;
  bool head_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool started_ = false;
  bool chunked_ = false;
  bool broken_ = false;
};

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
    ConnWriter writer(stream, fd, *st, parser.get().version(), req.method == "HEAD", keepAlive);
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
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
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
