// An owned thread whose stack size is chosen: joined when destroyed, like
// std::jthread, so an exception between its start and its join cannot end
// the program. Used where many threads live at once (one per connection)
// and the default 8 MiB stack reservation each would be wasteful; elsewhere
// std::jthread does.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orvane {

class Thread {
 public:
  Thread() = default;
  // Runs `fn` on a new thread; stackBytes 0 keeps the system's default.
  static Result<Thread> start(std::move_only_function<void()> fn, size_t stackBytes = 0);

  Thread(Thread&& other) noexcept : tid_(std::exchange(other.tid_, std::nullopt)) {}
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  [[nodiscard]] bool joinable() const { return tid_.has_value(); }
  // Waits for the thread to end; nothing when there is none.
  void join();
  // Lets the thread run on unowned: whatever it uses must outlive it.
  void detach();

 private:
  std::optional<pthread_t> tid_;
};

}  // namespace orvane
