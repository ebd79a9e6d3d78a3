#pragma once
// Jobs: work that other threads and tasks hand to the network task, which alone owns
// the client. A job runs once against the client with the engine time read just
// before it runs; jobs run one at a time in the order they were queued.
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/addr.h"
#include "runtime/runtime.h"

namespace wxr::udp {

template <class Client>
using Job = std::move_only_function<void(Client&, std::uint64_t now)>;

enum class JobError : std::uint8_t {
  ClientTaskAlive,    // UdpHandle::call: the reply closed without a value
  EngineTaskStopped,  // blocking call: the job could not be queued
  EngineTaskAlive,    // blocking call: the job was dropped unrun
  InRuntime,          // blocking call made on a runtime thread (it would deadlock)
};

// "client task alive", "engine task stopped", "engine task alive: reply channel
// closed", "blocking call from the engine runtime thread".
[[nodiscard]] std::string_view job_error_text(JobError e);

// A cloneable sender of the job channel; safe from any thread, never blocks.
template <class Client>
class Poster {
 public:
  Poster() = default;
  explicit Poster(runtime::Sender<Job<Client>> tx) : tx_(std::move(tx)) {}

  // Queues f as a job. False when the network task has ended; f is then dropped
  // unrun together with everything it owns.
  template <class F>
  bool post(F&& f) const {
    return tx_.send(Job<Client>(std::forward<F>(f)));
  }

 private:
  runtime::Sender<Job<Client>> tx_;
};

// The job channel: the posting side and the network task's receiving side, which
// wakes `wake` on every job and when the last Poster goes.
template <class Client>
std::pair<Poster<Client>, runtime::Receiver<Job<Client>>> make_job_channel(runtime::Notify wake) {
  auto [tx, rx] = runtime::make_unbounded<Job<Client>>(std::move(wake));
  return {Poster<Client>(std::move(tx)), std::move(rx)};
}

namespace detail {
template <class F, class Client>
using CallResult = std::invoke_result_t<F&, Client&, std::uint64_t>;
template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class Client, class F>
auto reply_job(F f, runtime::ReplySender<Slot<CallResult<F, Client>>> tx) {
  return [f = std::move(f), tx = std::move(tx)](Client& c, std::uint64_t now) mutable {
    if constexpr (std::is_void_v<CallResult<F, Client>>) {
      f(c, now);
      tx.send(std::monostate{});
    } else {
      tx.send(f(c, now));
    }
  };
}
template <class R, class V>
std::expected<R, JobError> unslot(V&& v) {
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::forward<V>(v);
  }
}
}  // namespace detail

// Runs f(client, now) on the network task and blocks the calling thread for its
// result. EngineTaskStopped when the job cannot be queued, EngineTaskAlive when it
// is dropped unrun, InRuntime (nothing queued) on a runtime thread.
template <class Client, class F>
auto call_blocking(const Poster<Client>& poster, F f)
    -> std::expected<detail::CallResult<F, Client>, JobError> {
  using R = detail::CallResult<F, Client>;
  if (runtime::on_runtime_thread()) return std::unexpected(JobError::InRuntime);
  auto [tx, rx] = runtime::make_oneshot<detail::Slot<R>>();
  if (!poster.post(detail::reply_job<Client>(std::move(f), std::move(tx)))) {
    return std::unexpected(JobError::EngineTaskStopped);
  }
  auto v = rx.wait();
  if (!v) return std::unexpected(JobError::EngineTaskAlive);
  return detail::unslot<R>(std::move(*v));
}

// A network command: the operating system reported a change of network.
struct NetCmd {
  enum class Kind : std::uint8_t { Bind = 0, Switch = 1, Lost = 2 };
  Kind kind = Kind::Switch;
  std::uint64_t handle = 0;  // identifies the network; only compared for equality

  // "bind" and "lost" name their kinds; every other text is a switch.
  static NetCmd from_kind(std::string_view kind, std::uint64_t handle);
};

// What the engine holds of the network task: the primary socket's local address,
// a job sender and the network-command sender.
template <class Client>
struct UdpHandle {
  SocketAddr local;
  Poster<Client> poster;
  runtime::Sender<NetCmd> commands;

  // Runs f(client, now) on the network task and waits, inside a task, for its
  // result: ClientTaskAlive when the reply closes without a value.
  template <class F>
  auto call(F f) const -> runtime::Task<std::expected<detail::CallResult<F, Client>, JobError>> {
    using R = detail::CallResult<F, Client>;
    auto [tx, rx] = runtime::make_oneshot<detail::Slot<R>>();
    poster.post(detail::reply_job<Client>(std::move(f), std::move(tx)));
    auto v = co_await rx.receive();
    if (!v) co_return std::unexpected(JobError::ClientTaskAlive);
    co_return detail::unslot<R>(std::move(*v));
  }
};

}  // namespace wxr::udp
