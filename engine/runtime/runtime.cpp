#include "runtime/runtime.h"

#include <pthread.h>

#include <string>

namespace wxr::runtime {

namespace {
thread_local bool t_on_worker = false;
}  // namespace

bool on_runtime_thread() { return t_on_worker; }

// ---------------------------------------------------------------------------------

struct Notify::State {
  explicit State(Executor e) : ex(std::move(e)) {}
  std::mutex m;
  bool raised = false;
  std::uint64_t waiting = 0;  // generation of the wait in progress, 0 when none
  std::uint64_t generation = 0;
  bool cancel_posted = false;
  asio::steady_timer* timer = nullptr;  // the waiting task's timer, touched on the worker
  Executor ex;
};

Notify::Notify(Executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

void Notify::raise() const {
  std::lock_guard lk(s_->m);
  s_->raised = true;
  if (s_->waiting == 0 || s_->cancel_posted) return;
  s_->cancel_posted = true;
  // Only the wait that was in progress is ended, never a later one.
  asio::post(s_->ex, [s = s_, g = s_->waiting] {
    std::lock_guard lk(s->m);
    if (s->waiting == g && s->timer) s->timer->cancel();
  });
}

Task<void> Notify::wait() const { co_await wait_until(Clock::time_point::max()); }

Task<bool> Notify::wait_until(Clock::time_point deadline) const {
  auto s = s_;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  {
    std::lock_guard lk(s->m);
    if (s->raised) {
      s->raised = false;
      co_return true;
    }
    s->waiting = ++s->generation;
    s->cancel_posted = false;
    s->timer = &timer;
  }
  // Also when the waiting task is destroyed mid-wait, nothing may point at its timer.
  struct Clear {
    State& st;
    ~Clear() {
      std::lock_guard lk(st.m);
      st.waiting = 0;
      st.timer = nullptr;
    }
  } clear{*s};
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(s->m);
  const bool raised = s->raised;
  s->raised = false;
  co_return raised;
}

// ---------------------------------------------------------------------------------

Task<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::error_code ec;
  auto r =
      co_await (std::move(op) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return r.index() == 0;
}

void spawn(Executor ex, Task<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); }

TaskHandle spawn_abortable(Executor ex, Task<void> task) {
  TaskHandle h;
  h.ex_ = ex;
  h.signal_ = std::make_shared<asio::cancellation_signal>();
  h.done_ = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(
                     h.signal_->slot(),
                     [sig = h.signal_, done = h.done_](std::exception_ptr) { *done = true; }));
  return h;
}

void TaskHandle::abort() const {
  if (!signal_) return;
  asio::post(ex_, [sig = signal_, done = done_] {
    if (!*done) sig->emit(asio::cancellation_type::terminal);
  });
}

// ---------------------------------------------------------------------------------

Runtime::Runtime(const char* thread_name) {
  work_.emplace(io_.get_executor());
  worker_ = std::thread([this] {
    t_on_worker = true;
    io_.run();
  });
  // The kernel keeps 15 bytes of a thread name and refuses longer ones.
  const std::string name = std::string(thread_name).substr(0, 15);
  pthread_setname_np(worker_.native_handle(), name.c_str());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stopped_ = true;
  if (!worker_.joinable()) return;
  work_.reset();
  io_.stop();
  worker_.join();
}

}  // namespace wxr::runtime
