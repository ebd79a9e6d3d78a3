#include "api/request_workers.h"

#include <pthread.h>

#include <string>
#include <utility>

namespace wxr::api {

namespace {
thread_local const void* current_pool = nullptr;
}  // namespace

RequestWorkers::RequestWorkers(std::size_t count, const char* name) {
  const std::string short_name = std::string(name).substr(0, 15);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back(run, s_);
      pthread_setname_np(threads_.back().native_handle(), short_name.c_str());
    }
  } catch (...) {
    stop();
    throw;
  }
}

RequestWorkers::~RequestWorkers() { stop(); }

void RequestWorkers::stop() {
  {
    std::lock_guard lk(s_->m);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  std::deque<Job> unrun;
  {
    std::lock_guard lk(s_->m);
    unrun.swap(s_->queue);
  }
}

void RequestWorkers::post(Job job) {
  bool queued = false;
  {
    std::lock_guard lk(s_->m);
    if (!s_->stopping) {
      s_->queue.push_back(std::move(job));
      queued = true;
    }
  }
  // A refused job is destroyed here, outside the lock.
  if (queued) s_->cv.notify_one();
}

bool RequestWorkers::on_worker() const { return current_pool == s_.get(); }

void RequestWorkers::run(std::shared_ptr<State> s) {
  current_pool = s.get();
  for (;;) {
    Job job;
    {
      std::unique_lock lk(s->m);
      s->cv.wait(lk, [&] { return s->stopping || !s->queue.empty(); });
      if (s->stopping) return;
      job = std::move(s->queue.front());
      s->queue.pop_front();
    }
    job();
  }
}

}  // namespace wxr::api
