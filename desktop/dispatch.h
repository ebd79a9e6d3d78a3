#pragma once
// Inside the shell only: how one page command is read and answered. `Call` holds the
// invocation, reads its named arguments through `Args` (desktop/command_args.h) and
// runs a slot on the thread its kind asks for, answering exactly once whatever the
// slot does.
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/app.h"
#include "desktop/command_args.h"
#include "desktop/commands.h"

namespace wxr::desktop::dispatch {

using nlohmann::json;

// Runs an asynchronous command and answers once, whatever happens inside.
inline runtime::Task<void> drive(std::shared_ptr<Resolver> r, std::function<AsyncResult()> make) {
  CommandResult res;
  try {
    res = co_await make();
  } catch (...) {
    res = std::unexpected(exception_text(std::current_exception()));
  }
  answer(*r, std::move(res));
}

// One invocation being dispatched.
struct Call {
  AppPtr app;
  Invocation inv;
  Args args;
  std::string_view part;

  // `part`: the feature of the command (its table row) that an empty slot names.
  Call(AppPtr a, Invocation i, std::string_view p = {})
      : app(std::move(a)),
        inv(std::move(i)),
        args(inv.name, inv.body, app->platform),
        part(p) {}

  Commands& slots() { return app->commands; }
  void fail(std::string text) { inv.resolver->err(std::move(text)); }
  // True (and answered) when an argument could not be read.
  bool refused() {
    if (args.ok()) return false;
    fail(args.error());
    return true;
  }
  void not_built() {
    fail(part.empty() ? "NOT_BUILT: " + inv.name
                      : "NOT_BUILT: " + std::string(part) + "/" + inv.name);
  }

  std::optional<Bytes> raw_body() {
    auto* b = std::get_if<Bytes>(&inv.body);
    if (!b) return std::nullopt;
    return std::move(*b);
  }
  std::optional<std::string> decoded_header(std::string_view name) {
    auto v = visible_header(inv.headers, name);
    if (!v) return std::nullopt;
    return urlencoding_decode(*v);
  }

  template <class Slot, class... A>
  void run_sync(Slot& slot, A&&... a) {
    if (!slot) return not_built();
    try {
      answer(*inv.resolver, slot(app, std::forward<A>(a)...));
    } catch (...) {
      fail(exception_text(std::current_exception()));
    }
  }
  // A synchronous slot that may read or copy large files runs on a fresh thread so
  // the main thread never waits for it.
  template <class Slot, class... A>
  void run_blocking(Slot& slot, A... a) {
    if (!slot) return not_built();
    std::thread([slot, app = app, r = inv.resolver, ... a = std::move(a)]() mutable {
      try {
        answer(*r, slot(app, std::move(a)...));
      } catch (...) {
        r->err(exception_text(std::current_exception()));
      }
    }).detach();
  }
  template <class Slot, class... A>
  void run_async(Slot& slot, A... a) {
    if (!slot) return not_built();
    std::function<AsyncResult()> make = [slot, app = app, ... a = std::move(a)]() mutable {
      return slot(app, std::move(a)...);
    };
    runtime::spawn(app->rt().executor(), drive(inv.resolver, std::move(make)));
  }
};

}  // namespace wxr::desktop::dispatch
