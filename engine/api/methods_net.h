#pragma once
// The status, network, power and privacy methods: "net", "power", "foreground",
// "anchor.set", "helpers.set", "onion.set", "protect.*" and "netChanged" of the core
// table, "ip.mode" and "ip.verified" of the feature table.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/params.h"
#include "transport/jobs.h"

namespace wxr::api {

class Engine;

using Method = std::expected<Json, EngineError> (*)(Engine&, const Json&);

// The handler of one of these methods, or nothing for any other name.
[[nodiscard]] std::optional<Method> net_method(std::string_view name);
[[nodiscard]] std::optional<Method> ip_method(std::string_view name);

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
