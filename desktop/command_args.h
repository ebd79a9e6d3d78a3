#pragma once
// How a command reads its named arguments (`Args`) and answers (`answer`), for the
// dispatcher (desktop/dispatch.h) and the component commands alike: neither needs
// more of the shell than the platform and the invocation.
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "desktop/commands.h"
#include "desktop/platform/platform.h"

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

}  // namespace wxr::desktop::dispatch
