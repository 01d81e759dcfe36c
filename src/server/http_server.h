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

#include "base/accept_loop.h"
#include "base/error.h"
#include "base/fd.h"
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
  // Decides once per connection, before anything is read, whether the peer
  // may talk to us; a refused connection gets a 403 and is closed. Empty:
  // everyone may.
  std::function<bool(int socketFd)> allowPeer;
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on `listener` (a bound, listening TCP socket) until
  // shutdown(). Returns an error only when accepting fails for good.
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
// already in use".
Result<UniqueFd> listenLoopback(int port);

// The port a bound socket listens on.
int localPort(int fd);

}  // namespace orvane::server
