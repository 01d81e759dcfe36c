/*
 * Fans frames out to per-stream mailboxes. The hub, under its own lock, offers each broadcast
 * frame to every subscriber. A subscriber whose mailbox already holds kCapacity frames is closed
 * and dropped rather than waited on. Each mailbox has its own lock and a wake trigger that every
 * offer and close fires and that take drains.
 */
#include "server/sse.h"

#include <fmt/format.h>

namespace orvane::server {

void SseSubscriber::signal() { wake_.fire(); }

bool SseSubscriber::offer(SseFrame frame) {
  std::lock_guard lock(mu_);
  // A closed mailbox swallows the frame and reports success, so the hub does not treat it as full.
  if (closed_) return true;
  if (frames_.size() >= kCapacity) return false;
  frames_.push_back(std::move(frame));
  signal();
  return true;
}

void SseSubscriber::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  signal();
}

SseSubscriber::Taken SseSubscriber::take() {
  std::lock_guard lock(mu_);
  // Draining inside the lock means any offer after this take fires the trigger again, so no frame
  // is left waiting without a wake.
  wake_.drain();
  Taken out;
  out.frames.assign(std::make_move_iterator(frames_.begin()),
                    std::make_move_iterator(frames_.end()));
  frames_.clear();
  out.closed = closed_;
  if (closed_) signal();  // stays readable: a closed mailbox always wakes
  return out;
}

std::shared_ptr<SseSubscriber> SseHub::subscribe() {
  auto sub = std::make_shared<SseSubscriber>();
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->close();
    return sub;
  }
  subs_.insert(sub);
  return sub;
}

void SseHub::unsubscribe(const std::shared_ptr<SseSubscriber>& sub) {
  std::lock_guard lock(mu_);
  // Closing only when erase removed something makes a second unsubscribe a no-op.
  if (subs_.erase(sub) > 0) sub->close();
}

void SseHub::broadcastFrame(std::string event, std::string data) {
  broadcastFrame(std::move(event), std::make_shared<const std::string>(std::move(data)));
}

void SseHub::broadcastFrame(std::string event, std::shared_ptr<const std::string> data) {
  SseFrame frame{std::move(event), std::move(data)};
  std::lock_guard lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->offer(frame)) {
      ++it;
      continue;
    }
    (*it)->close();
    it = subs_.erase(it);
  }
}

void SseHub::closeAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& sub : subs_) sub->close();
  subs_.clear();
}

size_t SseHub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

bool writeSSEFrame(ResponseWriter& w, std::string_view event, std::string_view data) {
  // In pieces: a snapshot can be large, and every stream writes it.
  if (!event.empty() && !w.write(fmt::format("event: {}\n", event))) return false;
  return w.write("data: ") && w.write(data) && w.write("\n\n") && w.flush();
}

}  // namespace orvane::server
