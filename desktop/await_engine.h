#pragma once
// One engine request awaited from a task of the shell's runtime: the engine carries
// it out on its own workers and its reply wakes the task, so no thread is started
// for it and none of the shell's threads waits for it.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "desktop/shell_engine.h"
#include "runtime/runtime.h"

namespace wxr::desktop {

namespace detail {
inline runtime::Task<EngineReply> await_reply(runtime::ReplyReceiver<EngineReply> rx) {
  auto r = co_await rx.receive();
  if (!r) co_return std::unexpected(std::string(kThreadPanicked));
  co_return std::move(*r);
}
}  // namespace detail

// The reply of `engine` to one request, awaited on the calling task's runtime. The
// handle goes with the request and is released on the engine's side (never on the
// runtime). An engine that drops the request unanswered gives kThreadPanicked. Not
// a coroutine itself: the reply's sender is made here, outside the frame.
inline runtime::Task<EngineReply> await_engine(EngineHandle engine, std::string method,
                                               nlohmann::json params) {
  auto [tx, rx] = runtime::make_oneshot<EngineReply>();
  ask(std::move(engine), std::move(method), std::move(params),
      [tx = std::move(tx)](EngineReply r) mutable { tx.send(std::move(r)); });
  return detail::await_reply(std::move(rx));
}

}  // namespace wxr::desktop
