#pragma once
// The settings a client is opened with: the node settings copied into the peer
// node, and the client's own. A plain value; the client keeps a copy.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "keys/suite.h"
#include "overlay/node.h"

namespace wxr {

struct ClientConfig {
  // Node settings (times in µs).
  std::vector<Suite> suites = Suite::preferred();
  std::uint64_t keepalive_us = 15'000'000;
  std::uint64_t keepalive_max_us = 240'000'000;
  std::uint64_t idle_timeout_us = 600'000'000;
  std::uint64_t stream_buffer_max = 8'388'608;
  std::uint64_t punch_duration_us = 3'000'000;
  std::uint64_t punch_interval_us = 100'000;
  std::uint64_t handshake_resend_us = 300'000;
  std::uint64_t relay_bind_refresh_us = 25'000'000;
  std::uint64_t cookie_threshold = 64;
  std::uint64_t relay_max_sessions = 0;  // 0 and above 4,095 mean 4,096
  std::uint64_t relay_day_bytes = 0;     // 0: no limit
  std::uint64_t relay_day_us = 0;        // 0: no limit
  std::uint64_t relay_rate = 0;          // bytes per second; 0: no limit
  bool help_others = false;
  bool mainline_forward = true;

  // Client settings.
  std::vector<SocketAddr> bootstrap;
  std::optional<SocketAddr> relay;
  std::uint64_t link_invite_ttl_s = 86'400;
  std::uint64_t link_lock_s = 86'400;
  std::uint64_t mail_fetch_fg_us = 30'000'000;
  std::uint64_t mail_fetch_bg_us = 300'000'000;
  bool relay_first = false;
  bool direct_upgrade = true;
  bool accept_helpers = false;
  bool invite_public_addrs = false;
  bool lan_after_internet = false;
  bool offline = false;
  bool ip_protect = false;

  // Every field at the value of the tables above (`default` is a keyword in C++).
  [[nodiscard]] static ClientConfig defaults() { return {}; }
};

// Why the engine refuses a configuration; `text` is the offending address text.
struct ConfigError {
  enum class Kind : std::uint8_t { BadRelay, BadBootstrap };
  Kind kind;
  std::string text;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

namespace client {

// The relay limits the engine always sets, whatever its configuration says.
inline constexpr std::uint64_t kEngineRelaySessions = 4;
inline constexpr std::uint64_t kEngineRelayDayBytes = 200'000'000;
inline constexpr std::uint64_t kEngineRelayDayUs = 3'600'000'000;
inline constexpr std::uint64_t kEngineRelayRate = 256'000;

// The client settings of the engine's JSON configuration text. Text that is not a
// JSON object configures nothing (the engine's fixed values still apply). Refuses
// a "relay" or a "bootstrap" text that is not a socket address, naming it.
[[nodiscard]] std::expected<ClientConfig, ConfigError> config_from_json(std::string_view text);

// The node's copy of the node settings.
[[nodiscard]] NodeConfig node_config(const ClientConfig& config);

}  // namespace client
}  // namespace wxr
