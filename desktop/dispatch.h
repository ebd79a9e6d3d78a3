#pragma once
// Inside the shell only: how one page command is read and answered. `Call` holds the
// invocation, reads its named arguments through `Args` and runs a slot on the
// thread its kind asks for, answering exactly once whatever the slot does.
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
#include "desktop/commands.h"

namespace wxr::desktop::dispatch {

using nlohmann::json;

// Reads named arguments in order; after the first failure every read gives nothing
// and error() names it.
class Args {
 public:
  Args(std::string_view command, const Body& body, Platform& platform)
      : command_(command), platform_(platform) {
    if (const auto* j = std::get_if<json>(&body); j && j->is_object()) obj_ = j;
  }

  std::optional<std::string> text(std::string_view key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return refuse(key, "expected a text");
    return v->get<std::string>();
  }
  std::optional<bool> boolean(std::string_view key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return refuse(key, "expected a boolean");
    return v->get<bool>();
  }
  template <class T>
  std::optional<T> unsigned_number(std::string_view key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    // Integers the page wrote without a sign may arrive signed; fractions never count.
    const bool whole = v->is_number_unsigned() || (v->is_number_integer() && *v >= 0);
    if (!whole || v->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return refuse(key, "expected an unsigned number");
    }
    return static_cast<T>(v->get<std::uint64_t>());
  }
  std::optional<double> number(std::string_view key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) return refuse(key, "expected a number");
    return v->get<double>();
  }
  std::optional<json> any(std::string_view key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    return *v;
  }
  std::shared_ptr<Channel> channel(std::string_view key) {
    const json* v = find(key);
    if (!v) return nullptr;
    auto ch = platform_.channel(*v);
    if (!ch) refuse(key, "expected a channel");
    return ch;
  }

  // True when the arguments hold `key`: optional arguments are read only then.
  [[nodiscard]] bool has(std::string_view key) const {
    return obj_ && obj_->find(key) != obj_->end();
  }

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  const json* find(std::string_view key) {
    if (!ok()) return nullptr;
    if (obj_) {
      if (auto it = obj_->find(key); it != obj_->end()) return &*it;
    }
    refuse(key, "missing");
    return nullptr;
  }
  std::nullopt_t refuse(std::string_view key, std::string_view reason) {
    if (ok()) error_ = argument_error(command_, key, reason);
    return std::nullopt;
  }

  std::string_view command_;
  Platform& platform_;
  const json* obj_ = nullptr;
  std::string error_;
};

inline void answer(Resolver& r, CommandResult res) {
  if (res) {
    r.ok(std::move(*res));
  } else {
    r.err(std::move(res.error()));
  }
}

inline void answer(Resolver& r, std::expected<Bytes, std::string> res) {
  if (res) {
    r.ok_bytes(std::move(*res));
  } else {
    r.err(std::move(res.error()));
  }
}

inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "command failed";
  }
}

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
