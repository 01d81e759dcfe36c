// The board's live stream: one background task at a time reads the event
// stream into a fresh channel of frames; starting again cancels the running
// task first. When a stream ends by itself, its task sends one empty frame
// so the board learns it is disconnected.
// Thread-safety: start/stop/frames are called from the board's update loop
// only; the background task touches nothing but its own channel.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "tui/client.h"

namespace orvane::tui {

class Connection {
 public:
  // Reads one stream into the channel until it ends or the token stops it.
  using StreamFn = std::function<Error(std::stop_token, FrameChannel&)>;

  explicit Connection(StreamFn stream) : stream_(std::move(stream)) {}
  // Stops the running task and waits for it.
  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Cancels the running stream (and waits for its task), then starts a new
  // one on a new channel with room for kFrameBuffer frames.
  void start();
  // Cancels the running stream.
  void stop();
  // The current channel (none before the first start).
  [[nodiscard]] std::shared_ptr<FrameChannel> frames() const { return frames_; }

 private:
  StreamFn stream_;
  std::shared_ptr<FrameChannel> frames_;
  std::jthread task_;  // last member: stopped and joined first
};

}  // namespace orvane::tui
