#include "desktop/async_mutex.h"

#include <optional>

namespace wxr::desktop {

runtime::Task<AsyncMutex::Guard> AsyncMutex::lock() {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<runtime::Notify> wake;
    {
      std::lock_guard lk(m_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      wake.emplace(ex);
      waiters_.push_back(*wake);
    }
    co_await wake->wait();
  }
}

void AsyncMutex::unlock() {
  std::optional<runtime::Notify> next;
  {
    std::lock_guard lk(m_);
    held_ = false;
    if (!waiters_.empty()) {
      next = waiters_.front();
      waiters_.pop_front();
    }
  }
  if (next) next->raise();
}

}  // namespace wxr::desktop
