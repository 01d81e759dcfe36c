// Inside the HTTP server: a socket seen by Beast as a synchronous stream
// with poll(2) deadlines, and the response writer of one request on one
// connection. Internal to server/http_server.cpp (and its tests); each
// object belongs to the connection's thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "server/http.h"

namespace orvane::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using deadline::Clock;

enum class Ready { Yes, TimedOut, Stopped, Error };

// Waits for `events` on fd, giving up at the deadline or, when stopFd >= 0,
// when the server stops.
inline Ready waitFd(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, deadline::pollMs(deadline));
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

inline std::string statusLine(unsigned version, int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                     std::string_view(reason.data(), reason.size()));
}

inline bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// One reply on one connection: buffered until the handler returns, unless it
// flushes, which turns the reply into a stream (chunked for HTTP/1.1).
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(DeadlineStream& stream, int fd, int stopFd, std::chrono::milliseconds ioTimeout,
             unsigned version, bool head, bool keepAlive)
      : stream_(stream),
        fd_(fd),
        stopFd_(stopFd),
        ioTimeout_(ioTimeout),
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
    unshare();
    body_.append(data);
    if (started_ && body_.size() >= (64u << 10)) return flush();
    return true;
  }
  bool writeShared(std::shared_ptr<const std::string> data) override {
    if (status_ == 0) status_ = 200;
    if (broken_) return false;
    // The whole reply of a plain request, kept as it is: a large cached
    // body is sent from where it lives instead of being copied per request.
    if (!started_ && body_.empty() && !shared_ && data) {
      shared_ = std::move(data);
      return true;
    }
    return write(data ? std::string_view(*data) : std::string_view());
  }
  bool flush() override {
    if (status_ == 0) status_ = 200;
    if (broken_) return false;
    if (!started_) {
      started_ = true;
      // A stream has no length; HTTP/1.0 peers read it until the close.
      chunked_ = version_ >= 11 && bodyAllowed(status_) && !head_;
      if (!chunked_) keepAlive_ = false;
      unshare();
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
      pollfd fds[3] = {{fd_, POLLIN | POLLRDHUP, 0}, {stopFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(fds, wakeFd >= 0 ? 3 : 2, deadline::pollMs(deadline));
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
      const std::string& body = shared_ ? *shared_ : body_;
      std::string out =
          head(bodyAllowed(status_) ? std::optional<size_t>(body.size()) : std::nullopt);
      if (head_ || body.empty()) return send(out) && keepAlive_;
      // Large bodies go out as they are rather than copied behind the head.
      if (body.size() > (16u << 10)) return send(out, true) && send(body) && keepAlive_;
      out += body;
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
    const bool hasBody = shared_ ? !shared_->empty() : !body_.empty();
    if (!headers_.has("Content-Type") && bodyAllowed(status_) && hasBody) {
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

  // A shared body becomes an ordinary one before anything is added to it.
  void unshare() {
    if (!shared_) return;
    body_.assign(*shared_);
    shared_.reset();
  }

  bool send(std::string_view data, bool more = false) {
    stream_.setDeadline(Clock::now() + ioTimeout_);
    if (!stream_.writeAll(data, more)) broken_ = true;
    return !broken_;
  }

  DeadlineStream& stream_;
  int fd_;
  int stopFd_;
  std::chrono::milliseconds ioTimeout_;
  unsigned version_;
  bool head_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the body, when given whole by writeShared
  bool started_ = false;
  bool chunked_ = false;
  bool broken_ = false;
};

}  // namespace orvane::server::detail
