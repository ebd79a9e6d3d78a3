#pragma once
// The engine's own request workers: a fixed set of threads that carry out requests
// (each blocks on jobs of the network task while it runs), so that no caller starts
// a thread per request and no caller's runtime waits for one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wxr::api {

class RequestWorkers {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `count` threads named `name` (15 bytes kept). Throws std::system_error
  // when one cannot be started; those already started are stopped first.
  RequestWorkers(std::size_t count, const char* name);
  // Refuses further jobs, lets running ones finish and joins the threads; when
  // called on one of them (its job released the last owner) that thread is
  // detached and ends once its job returns. Jobs still queued are destroyed unrun,
  // outside the lock, on the calling thread.
  ~RequestWorkers();
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Queues job; up to `count` run at once, in the order queued. Any thread. A job
  // must not throw.
  void post(Job job);
  // True on one of these threads.
  [[nodiscard]] bool on_worker() const;

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> queue;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> s);
  void stop();

  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::vector<std::thread> threads_;
};

}  // namespace wxr::api
