// The daemon's HTTP/1.1 server: one thread per connection (an event stream
// owns its thread, so streams never starve other requests), Beast for
// parsing, and poll(2) deadlines on a plain socket so that a slow or silent
// client can hold a thread only for a bounded time.
//
// Threading: serve() runs the accept loop (base/accept_loop.h) on the
// caller's thread; shutdown() may be called from any thread; the destructor
// waits for every connection thread to end (they all end promptly once
// shutdown() was called), unless they were abandoned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/accept_loop.h"
#include "base/debuglog.h"
#include "base/error.h"
#include "base/fd.h"
#include "net/peer.h"
#include "server/http.h"

namespace orvane::server {

struct HttpServerOptions {
  // The whole request head must arrive within this time of its first byte
  // (of the connection, for the first request).
  std::chrono::milliseconds headerTimeout{5000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // Reading a request body, and writing any one piece of a reply.
  std::chrono::milliseconds ioTimeout{30000};
  // Bodies beyond this are not read; the handler sees bodyIncomplete.
  size_t maxBodyBytes = 8u << 20;
  // Connections served at once; one more is answered 503 and closed. Event
  // streams and the router's long poll each hold one for as long as they
  // last; 0: no cap.
  size_t maxConnections = 256;
  // Decides once per connection, before anything is read, whether the peer
  // may talk to us: another user's connection gets a 403, one whose owner
  // cannot be looked up (no descriptor or memory left) a 503, and is
  // closed. Empty: everyone may.
  std::function<orvane::net::PeerCheck(int socketFd)> checkPeer;
  // Where refused and dropped connections are recorded (at most one line a
  // second for each cause, with the number left out). Empty: nowhere.
  Logger logger;
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on `listeners` (bound, listening TCP sockets) until
  // shutdown(). Returns an error only when accepting fails for good.
  Result<> serve(std::vector<UniqueFd> listeners);
  Result<> serve(UniqueFd listener);

  // Stops accepting, ends idle keep-alive connections and open event
  // streams, and waits up to `grace` for requests in progress. True when
  // every connection had ended in time. Idempotent.
  bool shutdown(std::chrono::milliseconds grace);

  // After a shutdown() that ran out of time: the destructor no longer waits
  // for the connections still running. They keep the handler, which must
  // stay valid until they end or the process does.
  void abandonRunning();

  // Connection threads currently running.
  [[nodiscard]] size_t activeConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<AcceptLoop> loop_;  // last: its threads use state_
};

// A TCP socket listening on 127.0.0.1:`port` (0: any free port), close-on-
// exec, SO_REUSEADDR. Errors read "listen tcp 127.0.0.1:7079: bind: address
// already in use", with the errno kept.
Result<UniqueFd> listenLoopback(int port);
// The same on [::1], IPv6 only (it never holds the IPv4 address).
Result<UniqueFd> listenLoopback6(int port);

// The local port of a bound socket, IPv4 or IPv6; 0 when unknown.
int localPort(int fd);

}  // namespace orvane::server
