#include "base/accept_loop.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/thread.h"

namespace orvane {

struct AcceptLoop::State {
  Serve serve;
  Options options;
  Trigger stop;   // fired once by stop(), never drained
  Trigger ended;  // a connection thread has ended and waits to be joined
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable idle;
  struct Conn {
    Thread thread;
    bool done = false;
  };
  std::list<Conn> conns;   // guarded by mu
  size_t active = 0;       // guarded by mu: conns not yet done
  bool abandoned = false;  // guarded by mu

  // Joins the threads that have ended. Never called from a connection thread.
  void reap() {
    std::list<Conn> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), conns, it);
        it = next;
      }
    }
    // Destroying them joins them; each has finished its work already.
  }
};

namespace {

// Errors accept() reports for one pending connection, not for the socket:
// Linux hands a vanished client's own network error to accept(), and that
// must not end the loop for everyone.
bool transient(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ECONNRESET:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool outOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accepts one pending connection of `listener` and starts its thread, or
// turns it away when the loop is full.
Result<> acceptOne(const std::shared_ptr<AcceptLoop::State>& st, int listener) {
  UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!conn) {
    const int err = errno;
    if (transient(err)) return {};
    if (outOfResources(err)) {
      // Out of descriptors for now: let connections end before trying again.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return {};
    }
    return fail(fmt::format("accept: {}", Error::fromErrno(err).message()));
  }
  std::unique_lock lock(st->mu);
  if (st->options.maxConnections > 0 && st->active >= st->options.maxConnections) {
    lock.unlock();
    if (st->options.overflow) st->options.overflow(std::move(conn));
    return {};
  }
  auto it = st->conns.emplace(st->conns.end());
  // The new thread marks itself done under the same lock, so it cannot
  // do so before its entry holds it.
  auto thread = Thread::start(
      [st, it, conn = std::move(conn)]() mutable {
        st->serve(std::move(conn), st->stop);
        {
          std::lock_guard done(st->mu);
          it->done = true;
          if (--st->active == 0) st->idle.notify_all();
        }
        st->ended.fire();
      },
      st->options.stackBytes);
  if (!thread) {
    st->conns.erase(it);  // the connection is closed unserved
    return {};
  }
  it->thread = std::move(*thread);
  ++st->active;
  return {};
}

}  // namespace

AcceptLoop::AcceptLoop(Serve serve, Options options) : state_(std::make_shared<State>()) {
  state_->serve = std::move(serve);
  state_->options = std::move(options);
}

AcceptLoop::~AcceptLoop() {
  stop();
  {
    std::unique_lock lock(state_->mu);
    if (!state_->abandoned) {
      state_->idle.wait(lock, [&] { return state_->active == 0; });
    } else {
      // Their entries stay in the state, which they keep alive.
      for (auto& c : state_->conns) {
        if (!c.done) c.thread.detach();
      }
    }
  }
  state_->reap();
}

Result<> AcceptLoop::run(UniqueFd listener) {
  std::vector<UniqueFd> one;
  one.push_back(std::move(listener));
  return run(std::move(one));
}

Result<> AcceptLoop::run(std::vector<UniqueFd> listeners) {
  const auto st = state_;
  // The stop and the ended trigger first, then one entry per listener.
  std::vector<pollfd> fds = {{st->stop.fd(), POLLIN, 0}, {st->ended.fd(), POLLIN, 0}};
  for (const auto& l : listeners) fds.push_back({l.get(), POLLIN, 0});
  for (;;) {
    if (st->stopping.load()) return {};
    for (auto& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("accept: {}", Error::fromErrno(errno).message()));
    }
    if (fds[0].revents & POLLIN) return {};
    if (fds[1].revents & POLLIN) {
      st->ended.drain();
      st->reap();
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (auto accepted = acceptOne(st, fds[i].fd); !accepted) return accepted;
    }
  }
}

void AcceptLoop::stop() {
  if (!state_->stopping.exchange(true)) state_->stop.fire();
}

bool AcceptLoop::waitIdle(std::chrono::milliseconds grace) {
  bool idle;
  {
    std::unique_lock lock(state_->mu);
    idle = state_->idle.wait_for(lock, grace, [&] { return state_->active == 0; });
  }
  state_->reap();
  return idle;
}

size_t AcceptLoop::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

void AcceptLoop::abandonRunning() {
  std::lock_guard lock(state_->mu);
  state_->abandoned = true;
}

}  // namespace orvane
