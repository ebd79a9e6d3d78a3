#pragma once
// The network and privacy methods: the network view, power and foreground state,
// anchors, helpers, onion routing, relay protection, network changes, IP protection
// and this device's push token.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/method_table.h"
#include "params/error.h"
#include "params/params.h"
#include "transport/jobs.h"

namespace wxr::api {

class Engine;

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] std::expected<Json, EngineError> net(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> power(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> foreground(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> anchor_set(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> helpers_set(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> onion_set(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> protect_set(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> protect_get(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> protect_consent(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> net_changed(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> ip_mode(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> ip_verified(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> push_set(Engine& e, const Json& p);

// An optional "+" and decimal digits within 64 bits; nothing for anything else
// (the empty text, a sign "-", any other character, an overflow).
[[nodiscard]] std::optional<std::uint64_t> parse_net_handle(std::string_view text);

// What "netChanged" does for its parameters: the command for the network task when
// a handle was given (else the local candidates are taken again), the keep-alive
// network name, and whether that name is set (not for the kind "lost").
struct NetChange {
  std::optional<udp::NetCmd> command;
  std::string network;
  bool rename = true;
};
[[nodiscard]] NetChange plan_net_change(const Json& params);

}  // namespace wxr::api
