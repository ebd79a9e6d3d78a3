#pragma once
// Inside the call core: the parameter readers its method files share, and the
// eleven live swarm and edge methods.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calls/callcore.h"

namespace wxr::calls::callcore {

namespace read {
[[nodiscard]] CallError bad(std::string_view name);
// The text at params[name]; "BAD" name when absent or not a text.
[[nodiscard]] std::expected<std::string, CallError> text(const Json& params, std::string_view name);
// A non-negative JSON integer, or nothing.
[[nodiscard]] std::optional<std::uint64_t> as_count(const Json& v);
[[nodiscard]] std::uint64_t count(const Json& params, std::string_view name,
                                  std::uint64_t dflt = 0);
[[nodiscard]] bool flag(const Json& params, std::string_view name);
// params[name] when it is an object; otherwise an empty object.
[[nodiscard]] const Json& object(const Json& params, std::string_view name);
[[nodiscard]] std::optional<std::vector<chain::SuccCert>> certs(const Json& params,
                                                                std::string_view name);
}  // namespace read

// One of the "live.swarm." and "live.edge." methods of the table.
[[nodiscard]] std::expected<Json, CallError> live_method(CallCore& core, std::string_view method,
                                                         const Json& params,
                                                         const std::optional<Context>& context);

}  // namespace wxr::calls::callcore
