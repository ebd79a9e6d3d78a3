#pragma once
// Blocking work awaited from a task of the shell's runtime: the work runs on a fresh
// operating-system thread, so neither the runtime's worker nor the main thread waits.
#include <exception>
#include <expected>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "transport/runtime.h"

namespace wxr::desktop {

namespace detail {
template <class R>
runtime::Task<std::expected<R, std::string>> await_reply(runtime::ReplyReceiver<R> rx) {
  auto v = co_await rx.receive();
  if (!v) co_return std::unexpected(std::string("engine thread panicked"));
  co_return std::move(*v);
}
}  // namespace detail

// Runs f() on a fresh detached thread; the task waits for its value without
// blocking the worker. An exception escaping f gives "engine thread panicked". f
// must own what it uses: the thread may outlive the awaiting task.
template <class F>
runtime::Task<std::expected<std::invoke_result_t<F&>, std::string>> on_fresh_thread(F f) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = runtime::make_oneshot<R>();
  std::thread([f = std::move(f), tx = std::move(tx)]() mutable {
    try {
      tx.send(f());
    } catch (...) {
      // Dropping the sender reports the failure to the receiver.
    }
  }).detach();
  return detail::await_reply<R>(std::move(rx));
}

}  // namespace wxr::desktop
