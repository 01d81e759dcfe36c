// Fuzzes the daemon's HTTP request path: arbitrary bytes are sent over a
// loopback connection to the real server (request parsing, deadlines, the
// peer check, the local guard, CORS, the request log), whose routes decode
// request bodies as the API endpoints do and answer in JSON. Beyond not
// crashing, the server must answer or close every connection within its
// deadlines, and keep serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "net/json_out.h"
#include "net/peer.h"
#include "server/http_server.h"
#include "server/middleware.h"
#include "server/request_json.h"

namespace {

using namespace orvane;
using namespace orvane::server;

// What the API routes do with a request before their own work: match the
// path, decode the body, answer in JSON.
void routes(ResponseWriter& w, Request& r) {
  std::string key, endpoint;
  if (!matchAPIPath(r.path, key, endpoint)) return writeTextError(w, 404, "404 page not found");
  std::string reply = "{\"key\":";
  net::json::appendString(reply, key);
  auto body = decodeBody(r.body, {"taskId", "agentId", "id", "kind", "listId", "error"}, {"ok"});
  if (body) {
    for (const auto& [name, value] : body->strings) {
      reply += ",";
      net::json::appendKey(reply, name);
      net::json::appendString(reply, value);
    }
  }
  reply += ",\"wait\":";
  net::json::appendString(reply, r.queryValue("wait"));
  reply += "}";
  w.header().set("Content-Type", "application/json");
  w.writeHeader(body ? 200 : 400);
  w.write(reply);
}

struct Daemon {
  std::unique_ptr<HttpServer> http;
  std::thread serving;
  int port = 0;
};

Daemon* theDaemon = nullptr;

Daemon* start() {
  auto* d = new Daemon;
  HttpServerOptions options;
  options.headerTimeout = std::chrono::milliseconds(50);
  options.idleTimeout = std::chrono::milliseconds(50);
  options.ioTimeout = std::chrono::milliseconds(50);
  options.maxBodyBytes = 1u << 16;
  options.checkPeer = orvane::net::checkClient;
  d->http = std::make_unique<HttpServer>(
      applyLocalGuard({}, applyCORS(applyRequestLog([](std::string_view) {}, routes))), options);
  auto listener = listenLoopback(0);
  if (!listener) std::abort();
  d->port = localPort(listener->get());
  d->serving = std::thread([d, fd = std::make_shared<UniqueFd>(std::move(*listener))] {
    (void)d->http->serve(std::move(*fd));
  });
  return d;
}

// A connection to the server; the server refusing it for good is a failure
// (a refusal now and then is the kernel's: retried).
UniqueFd dial(int port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    std::fprintf(stderr, "dial 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

// Reads until the server closes; false when it has not within `limit`.
bool drain(int fd, std::chrono::milliseconds limit, std::string* first = nullptr) {
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (first && first->empty()) first->assign(buf, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!theDaemon) theDaemon = start();
  UniqueFd conn = dial(theDaemon->port);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(conn.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    sent += static_cast<size_t>(n);
  }
  ::shutdown(conn.get(), SHUT_WR);
  // Every deadline is 50 ms: a connection still open long after is a hang.
  if (!drain(conn.get(), std::chrono::seconds(5))) std::abort();
  conn.reset();
  // The server still answers.
  UniqueFd probe = dial(theDaemon->port);
  const std::string ping = "GET /api/p/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(probe.get(), ping.data(), ping.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(ping.size())) {
    std::abort();
  }
  std::string reply;
  drain(probe.get(), std::chrono::seconds(5), &reply);
  if (!reply.starts_with("HTTP/1.1 200")) std::abort();
  return 0;
}
