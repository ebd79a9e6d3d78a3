#pragma once
// The engine's status (who this device is, the bridge's counters) and the
// front-end's own key/value space.
#include <expected>
#include <optional>
#include <string_view>

#include "api/method_table.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] std::expected<Json, EngineError> status_info(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> bridge_stats(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> meta_get(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> meta_put(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> meta_all(Engine& e, const Json& p);

}  // namespace wxr::api
