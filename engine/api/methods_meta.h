#pragma once
// The front-end's own key/value space ("meta.get", "meta.put", "meta.all"), this
// device's push token ("push.set"), guest sessions of multi-use invites
// ("live.join" with a "link", "live.guests") and "qr.decode".
#include <expected>
#include <optional>
#include <string_view>

#include "api/error.h"
#include "api/params.h"

namespace wxr::api {

class Engine;

// One of these methods; nothing for any other name.
[[nodiscard]] std::optional<std::expected<Json, EngineError>> meta_methods(Engine& engine,
                                                                           std::string_view method,
                                                                           const Json& params);

}  // namespace wxr::api
