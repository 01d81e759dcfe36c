// For tests only (header-only, never part of the library): a scripted HTTP
// server on 127.0.0.1 at an ephemeral port. Each connection is read up to the
// end of one request, handed to the handler, answered with the raw bytes the
// handler returns (nothing: the connection is just closed) and closed. It
// records every request, so tests can check what a client really sent.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace orvane::testing {

// A loopback port nothing listens on: bound for a moment, then released.
inline int closedPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

struct RecordedRequest {
  std::string method;
  // Target is the text between the first and last space of the request line, so it may itself
  // contain spaces.
  std::string target;
  // Filled by parseHead, where a repeated header name keeps only its last value.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TestHttpServer {
 public:
  using Handler = std::function<std::string(const RecordedRequest&)>;
  // HoldOpen keeps each connection open after the reply until the server is
  // destroyed: a peer that stalls mid-answer.
  enum class AfterReply { Close, HoldOpen };

  explicit TestHttpServer(Handler handler, AfterReply after = AfterReply::Close)
      : handler_(std::move(handler)), after_(after) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ and the listener are set, since serve reads them with no
    // lock.
    thread_ = std::jthread([this] { serve(); });
  }

  // Setting stopping_ under mu_ and then notifying wakes a serve thread parked in HoldOpen.
  // Otherwise the loop sees the flag within one 20 ms poll, or after a pending readRequest gives
  // up, which can take up to 5 s per read.
  ~TestHttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Returns a copy taken under the lock, so tests can read it while the serve thread is still
  // appending.
  [[nodiscard]] std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static std::string reply(int status, const std::string& body,
                           const std::string& contentType = "application/json") {
    // The reason phrase is always "X". Content-Length is the byte size of body, so "{}" gives
    // Content-Length: 2.
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                       contentType, body.size(), body);
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void serve() {
    // Connections are served one at a time on this thread. The 20 ms poll timeout lets the loop
    // recheck the stop flag instead of blocking in accept.
    while (!stopping()) {
      pollfd p{.fd = listener_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      RecordedRequest request;
      // A request that times out or is cut short is neither recorded nor passed to the handler.
      if (!readRequest(conn.get(), request)) continue;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      std::string out = handler_(request);
      // Loops over partial sends. MSG_NOSIGNAL avoids SIGPIPE when the client has already gone,
      // and any error simply ends the reply.
      for (size_t done = 0; done < out.size();) {
        ssize_t n = ::send(conn.get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // The thread waits here with conn still open until destruction, so no later connection is
      // accepted at all.
      if (after_ == AfterReply::HoldOpen) {
        std::unique_lock lock(mu_);
        stopped_.wait(lock, [this] { return stopping_; });
      }
    }
  }

  static bool readRequest(int fd, RecordedRequest& request) {
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    char buf[4096];
    for (;;) {
      // The head is parsed only once, on the first read that contains the blank line. Without
      // Content-Length the body is empty. Example: head ending at index 100 with Content-Length 5
      // gives want 100 + 4 + 5 = 109.
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          parseHead(data.substr(0, headerEnd), request);
          auto it = request.headers.find("content-length");
          want = headerEnd + 4 + (it == request.headers.end() ? 0 : std::stoul(it->second));
        }
      }
      // This is checked before polling, so bytes already buffered complete the request without
      // another wait.
      if (headerEnd != std::string::npos && data.size() >= want) break;
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      // Each wait is limited to 5 s. A timeout or a closed peer abandons the request.
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    // Bytes beyond want are dropped.
    request.body = data.substr(headerEnd + 4, want - headerEnd - 4);
    return true;
  }

  static void parseHead(const std::string& head, RecordedRequest& request) {
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // "GET /a b HTTP/1.1" yields method "GET" and target "/a b".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      size_t next = head.find("\r\n", lineEnd + 2);
      // When next is npos the substring runs to the end of the head, so the last header line is
      // kept too.
      std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
      size_t colon = line.find(':');
      // Lines without a colon are skipped. Names are lower-cased and leading spaces are stripped
      // from values.
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        request.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      lineEnd = next;
    }
  }

  Handler handler_;
  AfterReply after_;
  UniqueFd listener_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;
};

}  // namespace orvane::testing
