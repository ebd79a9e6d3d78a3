#pragma once
// Carrying the message history over to another device of the same account: an
// encrypted container file offered like any shared file, its import on the other
// device, and asking the own devices for their history over the network.
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/features_common.h"

namespace wxr::api {
class Engine;
}

namespace wxr::api::features {

inline constexpr std::uint64_t kHistoryDefaultMs = 15'552'000'000;  // 180 days

// The export cut-off: "sinceMs" when it is a non-negative integer, else 180 days
// before now_ms (not below 0).
[[nodiscard]] std::uint64_t history_since(const Json& params, std::uint64_t now_ms);

// The handlers of the method table (api/method_table.cpp). An import from anything but another active own device, or under a key
// that does not open the container, fails "NOT_OWN_DEVICE"; a successful one
// drops the search index.
[[nodiscard]] Answer history_offer(Engine& e, const Json& p);
[[nodiscard]] Answer history_import(Engine& e, const Json& p);
[[nodiscard]] Answer history_request(Engine& e, const Json& p);

}  // namespace wxr::api::features
