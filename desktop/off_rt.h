#pragma once
// One blocking call awaited from a task of the shell's runtime: the call runs on a
// fresh operating-system thread, so neither the runtime's worker nor the main
// thread waits for it, and the engine never sees a runtime thread. For the rare
// blocking steps (making an engine, reading the keychain); engine requests go
// through await_engine (desktop/await_engine.h), which starts no thread.
#include <exception>
#include <expected>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "desktop/shell_engine.h"
#include "runtime/runtime.h"

namespace wxr::desktop {

namespace detail {
template <class R>
runtime::Task<std::expected<R, std::string>> await_off_rt(runtime::ReplyReceiver<R> rx) {
  auto v = co_await rx.receive();
  if (!v) co_return std::unexpected(std::string(kThreadPanicked));
  co_return std::move(*v);
}
}  // namespace detail

// Runs work() on a new detached thread and awaits its value. An exception escaping
// work, or a thread that cannot be started, gives "engine thread panicked". `work`
// is destroyed on that thread (not on the runtime), so a closure may own the last
// engine handle; it must own everything it uses, as the thread may outlive the
// awaiting task.
template <class F>
runtime::Task<std::expected<std::invoke_result_t<F&>, std::string>> off_rt(F work) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = runtime::make_oneshot<R>();
  try {
    std::thread([work = std::move(work), tx = std::move(tx)]() mutable {
      try {
        tx.send(work());
      } catch (...) {
        // Dropping the sender unanswered reports the failure.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread: the sender went with the lambda, the receiver reports it.
  }
  return detail::await_off_rt<R>(std::move(rx));
}

}  // namespace wxr::desktop
