#include "tui/connection.h"

namespace orvane::tui {

void Connection::start() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  frames_ = std::make_shared<FrameChannel>(kFrameBuffer);
  task_ = std::jthread([stream = stream_, frames = frames_](std::stop_token stop) {
    stream(stop, *frames);
    // A stream that ended by itself: tell the board (unless it gave up on
    // this stream first).
    if (!stop.stop_requested()) frames->send(Frame{}, stop);
  });
}

void Connection::stop() { task_.request_stop(); }

}  // namespace orvane::tui
