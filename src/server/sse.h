// The event hub of one project: every open event stream is a subscriber with
// room for 8 frames; broadcasts never wait, and a subscriber that falls
// behind is cut off (its stream ends and the client reconnects) rather than
// slowing the broadcaster or the other streams.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/trigger.h"
#include "server/http.h"

namespace orvane::server {

struct SseFrame {
  std::string event;  // empty: an unnamed frame
  std::shared_ptr<const std::string> data;
};

// One stream's mailbox. Only the hub adds frames and closes it; the stream's
// thread takes frames and waits on wakeFd().
class SseSubscriber {
 public:
  static constexpr size_t kCapacity = 8;
  // Readable while frames are waiting or the subscriber is closed.
  [[nodiscard]] int wakeFd() const { return wake_.fd(); }

  struct Taken {
    std::vector<SseFrame> frames;
    bool closed = false;
  };
  // Everything waiting, and whether the hub has closed this subscriber.
  Taken take();

 private:
  friend class SseHub;
  bool offer(SseFrame frame);  // false when full
  void close();
  void signal();

  std::mutex mu_;
  std::deque<SseFrame> frames_;
  bool closed_ = false;
  Trigger wake_;
};

class SseHub {
 public:
  // A new subscriber; already closed when the hub is.
  std::shared_ptr<SseSubscriber> subscribe();
  // Removes and closes the subscriber; nothing when it is not subscribed.
  void unsubscribe(const std::shared_ptr<SseSubscriber>& sub);
  // Offers the frame to every subscriber; full ones are dropped and closed.
  void broadcastFrame(std::string event, std::string data);
  void broadcastFrame(std::string event, std::shared_ptr<const std::string> data);
  // Closes every subscriber; the hub accepts none afterwards.
  void closeAll();
  [[nodiscard]] size_t subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<SseSubscriber>> subs_;
  bool closed_ = false;
};

// "event: <name>\n" when named, then "data: <data>\n\n", then a flush.
bool writeSSEFrame(ResponseWriter& w, std::string_view event, std::string_view data);

}  // namespace orvane::server
