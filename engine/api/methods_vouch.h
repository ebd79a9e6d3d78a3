#pragma once
// The vouching methods of the feature table: "vouch.create" signs a statement that
// a key belongs to someone this user knows, "vouch.check" reads one and tells
// whether it counts here. Neither stores anything.
#include <expected>
#include <optional>
#include <string_view>

#include "api/method_table.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] std::expected<Json, EngineError> vouch_create(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> vouch_check(Engine& e, const Json& p);

}  // namespace wxr::api
