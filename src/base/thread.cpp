/*
 * Starts a pthread with an optional stack size, runs a move-only callable on it, and keeps only
 * the thread id until join or detach. The callable goes to the heap and is handed to the thread,
 * which frees it after running. Join, detach and move assignment clear the id, so a thread is
 * joined or released at most once.
 */
#include "base/thread.h"

#include <memory>

namespace orvane {

Result<Thread> Thread::start(std::move_only_function<void()> fn, size_t stackBytes) {
  using Fn = std::move_only_function<void()>;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(Error::fromErrno(rc));
  if (stackBytes > 0) pthread_attr_setstacksize(&attr, stackBytes);
  // Heap copy outlives this frame; if pthread_create fails, the unique_ptr still frees it here.
  auto heap = std::make_unique<Fn>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Fn> f(static_cast<Fn*>(arg));
        (*f)();
        return nullptr;
      },
      heap.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::fromErrno(rc).wrap("start thread"));
  (void)heap.release();  // the thread owns it now
  Thread t;
  t.tid_ = tid;
  return t;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The current thread is joined before tid_ is overwritten, so a running thread is never lost.
    join();
    tid_ = std::exchange(other.tid_, std::nullopt);
  }
  return *this;
}

void Thread::join() {
  if (!tid_) return;
  pthread_join(*tid_, nullptr);
  tid_.reset();
}

void Thread::detach() {
  if (!tid_) return;
  pthread_detach(*tid_);
  tid_.reset();
}

}  // namespace orvane
