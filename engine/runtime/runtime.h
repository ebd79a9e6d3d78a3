#pragma once
// The engine's asynchronous runtime: one Asio io_context run by one worker thread
// named "wxr", and the pieces every task is built from: queues that wake their
// consumer, a one-shot reply, a notify-one wake that remembers a raise, sleeps and
// time limits.
//
// Everything that waits (Notify::wait, Receiver::recv, ReplyReceiver::receive) must
// run on the runtime's worker; raising, sending and posting are safe from any thread.
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/fifo.h"

namespace wxr::runtime {

using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

enum class RuntimeError : std::uint8_t {
  InRuntime,  // a blocking call made from a runtime worker thread (it would deadlock)
  Stopped,    // the runtime stopped before the work completed
};

// True on the worker thread of any Runtime.
[[nodiscard]] bool on_runtime_thread();

// ---------------------------------------------------------------------------------
// Notify: a notify-one wake. A raise while nobody waits is remembered, and the next
// wait ends at once. Copies share one signal. One waiter at a time, on the worker.
class Notify {
 public:
  explicit Notify(Executor ex);

  void raise() const;  // any thread
  Task<void> wait() const;
  // True when raised, false when the deadline passed first.
  Task<bool> wait_until(Clock::time_point deadline) const;
  Task<bool> wait_for(Duration d) const { return wait_until(Clock::now() + d); }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------
// Multi-producer, single-consumer queues. Senders are copyable; the queue reports
// closed to the receiver once every sender is gone and the items are taken, and to
// senders once the receiver is gone. Items left when the receiver goes are dropped.

enum class SendResult : std::uint8_t { Queued, Full, Closed };
// What became of several items sent at once: closed, none was queued.
struct SendTally {
  std::size_t queued = 0;
  std::size_t full = 0;  // dropped as try_send drops an item on Full
  bool closed = false;
};

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(Notify w, std::size_t items, std::size_t bytes)
      : wake(std::move(w)), max_items(items), max_bytes(bytes) {}
  std::mutex m;
  Fifo<T> items;
  // items.size(), written under m: an empty queue is seen without taking the lock,
  // which the network task polls several of per pass.
  std::atomic<std::size_t> count{0};
  std::size_t bytes = 0;
  std::size_t senders = 0;
  bool receiver = true;
  Notify wake;
  const std::size_t max_items;  // 0: no limit; when full new items are dropped
  const std::size_t max_bytes;  // 0: no limit; when over, the oldest items are dropped
};

template <class T>
std::size_t weigh(const T& v) {
  if constexpr (requires { v.size(); }) {
    return v.size();
  } else {
    return 0;
  }
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues v without waiting. Full: the queue holds its item limit (v is dropped);
  // Closed: the receiver is gone (v is dropped). A byte-capped queue drops its
  // oldest items to make room and reports Full only for an item above the cap.
  SendResult try_send(T v) const {
    const SendTally t = try_send_all(std::span<T>(&v, 1));
    return t.closed ? SendResult::Closed : t.queued ? SendResult::Queued : SendResult::Full;
  }
  // try_send for each item in order, under one lock and with one wake.
  SendTally try_send_all(std::span<T> items) const {
    SendTally t;
    if (!s_) return {.closed = true};
    std::vector<T> evicted;  // destroyed outside the lock: items may own senders
    {
      std::lock_guard lk(s_->m);
      if (!s_->receiver) return {.closed = true};
      for (T& v : items) {
        if (push(v, evicted) == SendResult::Queued) {
          ++t.queued;
        } else {
          ++t.full;
        }
      }
      s_->count.store(s_->items.size(), std::memory_order_release);
    }
    if (t.queued) s_->wake.raise();
    return t;
  }
  // For queues without an item limit: true when queued, false when the receiver is gone.
  bool send(T v) const { return try_send(std::move(v)) == SendResult::Queued; }
  [[nodiscard]] bool closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return !s_->receiver;
  }
  [[nodiscard]] explicit operator bool() const { return s_ != nullptr; }

 private:
  // Queues v, under the lock.
  SendResult push(T& v, std::vector<T>& evicted) const {
    if (s_->max_items && s_->items.size() >= s_->max_items) return SendResult::Full;
    if (s_->max_bytes) {
      const std::size_t w = detail::weigh(v);
      if (w > s_->max_bytes) return SendResult::Full;
      while (s_->bytes + w > s_->max_bytes) {
        s_->bytes -= detail::weigh(s_->items.front());
        evicted.push_back(std::move(s_->items.front()));
        s_->items.pop_front();
      }
      s_->bytes += w;
    }
    s_->items.push_back(std::move(v));
    return SendResult::Queued;
  }
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->wake.raise();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // The oldest item, or nothing when the queue is empty (closed or not).
  std::optional<T> try_recv() {
    if (s_->count.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lk(s_->m);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->count.store(s_->items.size(), std::memory_order_release);
    s_->bytes -= s_->max_bytes ? detail::weigh(v) : 0;
    return v;
  }
  // Moves up to max of the oldest items, in order, to the end of out under one
  // lock; how many it moved.
  std::size_t try_recv_batch(std::vector<T>& out, std::size_t max) {
    if (s_->count.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard lk(s_->m);
    std::size_t n = 0;
    for (; n < max && !s_->items.empty(); ++n) {
      if (s_->max_bytes) s_->bytes -= detail::weigh(s_->items.front());
      out.push_back(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->count.store(s_->items.size(), std::memory_order_release);
    return n;
  }
  // Every sender is gone and nothing is left to take. (Not after close().)
  [[nodiscard]] bool closed() const {
    std::lock_guard lk(s_->m);
    return s_->senders == 0 && s_->items.empty();
  }
  [[nodiscard]] std::size_t size() const { return s_->count.load(std::memory_order_acquire); }
  // Waits for the next item; nothing once the queue is closed. On the worker.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (closed()) co_return std::nullopt;
      co_await s_->wake.wait();
    }
  }
  // Drops the queued items and refuses further sends.
  void close() {
    if (!s_) return;
    Fifo<T> dropped;
    {
      std::lock_guard lk(s_->m);
      s_->receiver = false;
      dropped.swap(s_->items);
      s_->count.store(0, std::memory_order_release);
      s_->bytes = 0;
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A queue of at most `capacity` items; sends beyond it are dropped (SendResult::Full).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded(Notify wake, std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(std::move(wake), capacity, 0);
  return {Sender<T>(s), Receiver<T>(s)};
}
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded(Notify wake) {
  return make_bounded<T>(std::move(wake), 0);
}
// A queue of at most `max_bytes` payload bytes (T has size()); a send that does not
// fit drops the oldest items first.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_byte_capped(Notify wake, std::size_t max_bytes) {
  auto s = std::make_shared<detail::ChannelState<T>>(std::move(wake), 0, max_bytes);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------
// One-shot reply: one value from a ReplySender to a ReplyReceiver. Dropping the
// sender without a value closes the reply.

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool done = false;  // a value was sent or the sender is gone
  std::optional<Notify> wake;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() { finish(std::nullopt); }

  // Delivers v; false when the receiver is already gone. The sender is spent after.
  bool send(T v) { return finish(std::move(v)); }

 private:
  bool finish(std::optional<T> v) {
    if (!s_) return false;
    std::optional<Notify> wake;
    bool receiver_alive;
    {
      std::lock_guard lk(s_->m);
      receiver_alive = s_.use_count() > 1;
      s_->value = std::move(v);
      s_->done = true;
      wake = s_->wake;
    }
    s_->cv.notify_all();
    if (wake) wake->raise();
    s_.reset();
    return receiver_alive;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;

  // Blocks the calling thread; nothing when the sender went without a value.
  std::optional<T> wait() {
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return s_->done; });
    return std::move(s_->value);
  }
  // The same, waiting asynchronously on the worker.
  Task<std::optional<T>> receive() {
    const Executor ex = co_await asio::this_coro::executor;
    for (;;) {
      std::optional<Notify> wake;
      {
        std::lock_guard lk(s_->m);
        if (s_->done) co_return std::move(s_->value);
        if (!s_->wake) s_->wake.emplace(ex);
        wake = s_->wake;
      }
      co_await wake->wait();
    }
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------
// Sleeps and time limits, inside tasks.

Task<void> sleep_for(Duration d);

// The result of `op`, or nothing when `limit` passes first (op is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::error_code ec;
  auto r =
      co_await (std::move(op) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}
// For a task without a value: true when it finished in time.
Task<bool> with_timeout(Task<void> op, Duration limit);

// ---------------------------------------------------------------------------------
// A started task that can be aborted (its pending operation is cancelled and the
// task ends at once). Copies refer to the same task; abort is safe from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  [[nodiscard]] bool finished() const { return done_ && done_->load(); }

 private:
  friend class Runtime;
  friend TaskHandle spawn_abortable(Executor ex, Task<void> task);
  Executor ex_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// Starts a task on ex, detached; an exception ends only that task.
void spawn(Executor ex, Task<void> task);
TaskHandle spawn_abortable(Executor ex, Task<void> task);

// ---------------------------------------------------------------------------------
// The runtime itself: an io_context and its single worker thread, named "wxr" unless
// the owner names it (the first 15 bytes are kept). Destroying it stops the worker and
// then destroys every task that has not finished, so tasks own (by value or shared
// pointer) everything they touch.
class Runtime {
 public:
  explicit Runtime(const char* thread_name = "wxr");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] Executor executor() { return io_.get_executor(); }
  void spawn(Task<void> task) { runtime::spawn(executor(), std::move(task)); }
  TaskHandle spawn_abortable(Task<void> task) {
    return runtime::spawn_abortable(executor(), std::move(task));
  }
  [[nodiscard]] std::thread::id worker_id() const { return worker_.get_id(); }

  // Runs `task` on the worker and blocks the calling thread for its result. Refused
  // on a runtime thread (InRuntime); Stopped when the task ended without a result.
  template <class T>
  std::expected<T, RuntimeError> block_on(Task<T> task) {
    if (on_runtime_thread()) return std::unexpected(RuntimeError::InRuntime);
    if (stopped_) return std::unexpected(RuntimeError::Stopped);
    if constexpr (std::is_void_v<T>) {
      auto done = block_on(wrap_void(std::move(task)));
      if (!done) return std::unexpected(done.error());
      return {};
    } else {
      auto [tx, rx] = make_oneshot<T>();
      spawn(deliver(std::move(task), std::move(tx)));
      auto v = rx.wait();
      if (!v) return std::unexpected(RuntimeError::Stopped);
      return std::move(*v);
    }
  }
  // Runs f() on the worker and blocks for its result; refused as block_on is.
  template <class F>
  auto run(F f) -> std::expected<std::invoke_result_t<F&>, RuntimeError> {
    return block_on(call(std::move(f)));
  }

  // Stops the worker and joins it; idempotent. Unfinished tasks are destroyed with
  // the runtime; a block_on already waiting then reports Stopped.
  void shutdown();

 private:
  template <class T>
  static Task<void> deliver(Task<T> task, ReplySender<T> tx) {
    tx.send(co_await std::move(task));
  }
  static Task<std::monostate> wrap_void(Task<void> task) {
    co_await std::move(task);
    co_return std::monostate{};
  }
  template <class F>
  static auto call(F f) -> Task<std::invoke_result_t<F&>> {
    co_return f();
  }

  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread worker_;
  std::atomic<bool> stopped_{false};
};

}  // namespace wxr::runtime
