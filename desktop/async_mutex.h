#pragma once
// A mutex for tasks of the shell's runtime: waiting for it suspends the task, not
// the worker. One holder at a time; not fair.
#include <deque>
#include <mutex>
#include <utility>

#include "runtime/runtime.h"

namespace wxr::desktop {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };
  // Waits until this task holds the mutex; the guard releases it.
  runtime::Task<Guard> lock();

 private:
  void unlock();
  std::mutex m_;
  bool held_ = false;
  std::deque<runtime::Notify> waiters_;
};

}  // namespace wxr::desktop
