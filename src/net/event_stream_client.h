// Cancellable HTTP requests to the program's own daemon whose answers are
// read as they arrive: the long-lived event stream of a board, and the short
// requests a board makes while its user may quit at any moment. Plain http to
// localhost or an IP literal, one connection per request.
// Thread-safety: a request runs on its caller's thread; its Canceller may be
// used from any thread and outlives the request.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::net {

// "context canceled": what a request returns once it was cancelled.
extern const Error ErrCanceled;

// Stops requests from another thread. cancel() sticks: a request started
// afterwards with the same canceller returns ErrCanceled at once.
class Canceller {
 public:
  void cancel();
  [[nodiscard]] bool cancelled() const;

  // Used by a running request: `abort` is called (under the canceller's lock,
  // so it must only post work) when cancel() comes while it is attached.
  // False when already cancelled.
  bool attach(std::function<void()> abort);
  void detach();

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> abort_;
};

struct StreamingRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero: no limit (event streams); otherwise it covers the whole exchange.
  std::chrono::milliseconds timeout{0};
};

struct StreamHandlers {
  // The status, once the header is in; returning false ends the request
  // (with ErrStopped) without reading the body.
  std::function<bool(int status)> onStatus;
  // Body bytes as they arrive (chunked framing removed); returning false
  // ends the request with ErrStopped.
  std::function<bool(std::string_view data)> onData;
};

// Returned when a handler asked to stop.
extern const Error ErrStopped;

// Runs the request. Success means the body ended where its framing said;
// a body cut short, a transport failure, the timeout, a handler's stop or a
// cancellation is an error. Errors read `Get "<url>": <reason>` like those
// of http_client.h; a cancellation is ErrCanceled itself.
Result<> runStreamingRequest(const StreamingRequest& request, Canceller& canceller,
                             const StreamHandlers& handlers);

}  // namespace orvane::net
