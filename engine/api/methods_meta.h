#pragma once
// The front-end's own key/value space ("meta.get", "meta.put", "meta.all"), this
// device's push token ("push.set"), guest sessions of multi-use invites
// ("live.join" with a "link", "live.guests") and "qr.decode".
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
[[nodiscard]] std::expected<Json, EngineError> push_set(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> guest_join(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> guest_list(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> qr_decode_method(Engine& e, const Json& p);

}  // namespace wxr::api
