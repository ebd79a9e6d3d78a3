#pragma once
// The vouching methods of the feature table: "vouch.create" signs a statement that
// a key belongs to someone this user knows, "vouch.check" reads one and tells
// whether it counts here. Neither stores anything.
#include <expected>
#include <optional>
#include <string_view>

#include "api/error.h"
#include "api/params.h"

namespace wxr::api {

class Engine;

// The answer of "vouch.create" or "vouch.check"; nothing for any other name.
[[nodiscard]] std::optional<std::expected<Json, EngineError>> vouch_methods(Engine& engine,
                                                                            std::string_view method,
                                                                            const Json& params);

}  // namespace wxr::api
