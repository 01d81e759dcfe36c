#include "server/long_poll.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strings.h"

namespace orvane::server {

Result<std::chrono::milliseconds> pollWait(const Request& r) {
  std::string text = r.queryValue("wait");
  if (text.empty()) return std::chrono::milliseconds(0);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0)) {
    return fail(fmt::format("invalid wait {}: seconds expected", quote(text)));
  }
  if (seconds > static_cast<double>(kMaxPollWait.count())) return kMaxPollWait;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

namespace {

// Counts the poll as a live router for as long as it is held, and as seen
// when it ends, so the liveness window starts from its answer.
class HeldPoll {
 public:
  HeldPoll(const Server& s, ProjectState& p) : s_(s), p_(p) {
    std::unique_lock lock(p_.routerMu);
    ++p_.heldPolls;
  }
  ~HeldPoll() {
    {
      std::unique_lock lock(p_.routerMu);
      --p_.heldPolls;
    }
    s_.markRouterSeen(p_);
  }
  HeldPoll(const HeldPoll&) = delete;
  HeldPoll& operator=(const HeldPoll&) = delete;

 private:
  const Server& s_;
  ProjectState& p_;
};

}  // namespace

PollHold holdPoll(const Server& s, ResponseWriter& w, ProjectState& p,
                  std::chrono::milliseconds wait) {
  if (wait.count() <= 0 || !w.canFlush()) return PollHold::Ready;
  auto wake = p.queue.wake();
  if (!wake) return PollHold::Ready;  // no eventfd: answer at once, as without a wait
  HeldPoll held(s, p);
  const auto until = Clock::now() + wait;
  for (;;) {
    if (p.queue.closed()) return PollHold::Ready;
    auto end = until;
    if (auto ready = p.queue.readyAt(s.deps().leaseTimeout); ready && *ready < end) end = *ready;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return PollHold::Ready;
    switch (w.waitStream(wake->fd(), left)) {
      case StreamWait::ClientGone:
        return PollHold::ClientGone;
      case StreamWait::Woken:
        wake->drain();
        break;
      case StreamWait::TimedOut:
        break;
    }
  }
}

}  // namespace orvane::server
