#pragma once
// The one table of the engine's methods: each name once, with who answers it,
// whether the page may call it and which of its parameters name files. Routing,
// dispatch, the shell's allow-list and its path guard all read it, so a method is
// added by adding its row.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

// Who answers a request.
enum class Route : std::uint8_t {
  Handler,       // the row's handler
  NotBuilt,      // a row without a handler (yet): "NOT_BUILT: <name>"
  Offline,       // Engine::offline_dispatch ("offline." and "ptt.")
  CallCore,      // callcore::dispatch without a context
  CallCoreOpen,  // callcore::dispatch with a call-core context
  Unknown,       // "UNKNOWN_METHOD: <name>"
};

using Answer = std::expected<Json, EngineError>;

// A method's work: reads its parameters on the calling thread and does its client
// work in jobs on the network task.
using Handler = Answer (*)(Engine& engine, const Json& params);

struct Method {
  std::string_view name;  // exact and case-sensitive
  Route route = Route::Handler;
  Handler handler = nullptr;  // Route::Handler only; none while the method is not built
  // A member params must hold for the handler to answer; without it the name means
  // a method that is not built yet. Empty: none needed.
  std::string_view needs{};
  bool page = false;  // the page may call it through the shell
  // The members that name a file; the shell passes the page only files the user
  // picked in them.
  std::span<const std::string_view> paths{};
  bool ports = false;  // its answer issues the shell's loopback bridge ports
};

// Every row, each name once, in the table's order.
[[nodiscard]] std::span<const Method> methods();

// The row of name (exact); null for a name in no row.
[[nodiscard]] const Method* find_method(std::string_view name);

// Whether the page may call name: false for a name in no row.
[[nodiscard]] bool page_may_call(std::string_view name);

// The path members of name; empty for a name in no row.
[[nodiscard]] std::span<const std::string_view> path_params(std::string_view name);

// Whether an answer of name may carry ports the shell bridges to the page.
[[nodiscard]] bool answer_issues_ports(std::string_view name);

}  // namespace wxr::api
