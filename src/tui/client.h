// The terminal board's side of the daemon's API: the event stream that
// carries board snapshots and action errors, and the three board actions
// (dispatch, approve, discard), which the daemon only queues for the chat.
// Thread-safety: a Client is immutable and may be used from any thread;
// every call blocks its caller and stops when its stop token is triggered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "net/daemon_client.h"
#include "tui/messages.h"

namespace orvane::tui {

// One decoded event. Neither part set: the stream ended (or an event could
// not be decoded).
struct Frame {
  std::shared_ptr<const Snapshot> snapshot;
  std::shared_ptr<const ActionError> actionError;
};

using FrameChannel = Channel<Frame>;

// The frames of the board's channel between the stream and the board.
inline constexpr size_t kFrameBuffer = 8;

// What an event means to the board: an unnamed event is a snapshot, an
// "action-error" event an action error; a decoding failure is the empty
// frame. Other events (such as "notify-stuck") are not for this board:
// nothing.
std::optional<Frame> parseFrame(std::string_view eventName, std::string_view data);

// Splits event-stream bytes into events: lines end at "\n" (trailing CR and
// LF removed), a blank line ends an event, ":" lines are comments, "event:"
// names the event, "data:" lines are joined by "\n". Not thread-safe.
class EventStreamReader {
 public:
  // Called per finished event with data; false stops the reading.
  using OnEvent = std::function<bool(std::string_view event, std::string_view data)>;

  // Feeds bytes; an error when a line grows past kMaxLine, ErrStopped
  // (net/event_stream_client.h) when `onEvent` said stop.
  Result<> feed(std::string_view bytes, const OnEvent& onEvent);

  // Lines are assembled whatever their length (a large board is one line
  // of JSON), up to this bound.
  static constexpr size_t kMaxLine = 64u << 20;

 private:
  bool line(std::string_view text, const OnEvent& onEvent);
  std::string partial_;
  std::string event_;
  std::string data_;
};

// One HTTP exchange through the streaming client (event_stream_client.h),
// ended at once when `stop` is triggered: the board's calls must not outlive
// the board. A body is sent as JSON; none, no Content-Type. Answers are read
// up to 1 MiB.
net::Transport stoppableTransport(std::stop_token stop);

// The board's calls go through the daemon's typed client (net/daemon_client.h),
// which names every endpoint: the board itself builds no URL.
class Client {
 public:
  // `baseURL`: the project's API root, net::DaemonClient::projectUrl.
  explicit Client(std::string baseURL);

  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }

  // GET /events; sends one frame per event on `frames` until the body ends or
  // `stop` is triggered. Always returns why it ended: the read error ("EOF"
  // for the end of the body), "context canceled", or "sse: status %d".
  Error stream(std::stop_token stop, FrameChannel& frames) const;

  // The board clicks, within 10 s each. A 2xx status is success; otherwise
  // the answer's "error" text, or "HTTP %d".
  Result<> dispatch(std::stop_token stop, const std::string& taskID,
                    const std::string& agentID) const;
  Result<> approve(std::stop_token stop, const std::string& taskID) const;
  Result<> discard(std::stop_token stop, const std::string& taskID) const;

 private:
  [[nodiscard]] net::DaemonClient daemon(std::stop_token stop) const;

  std::string baseURL_;
};

}  // namespace orvane::tui
