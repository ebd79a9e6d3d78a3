#include "client/config.h"

#include <nlohmann/json.hpp>

namespace wxr::client {

namespace {

using Json = nlohmann::json;

// "true unless the value is the boolean false": absent keys and non-booleans count as true.
bool unless_false(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || !it->is_boolean() || it->get<bool>();
}

bool only_true(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::expected<void, ConfigError> read_relay(const Json& obj, ClientConfig& c) {
  const auto it = obj.find("relay");
  if (it == obj.end() || !it->is_string()) return {};
  const std::string text = it->get<std::string>();
  if (text.empty()) return {};
  const std::optional<SocketAddr> a = SocketAddr::parse(text);
  if (!a) return std::unexpected(ConfigError{ConfigError::Kind::BadRelay, text});
  c.relay = *a;
  return {};
}

std::expected<void, ConfigError> read_bootstrap(const Json& obj, ClientConfig& c) {
  const auto it = obj.find("bootstrap");
  if (it == obj.end() || !it->is_array()) return {};
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    const std::string text = item.get<std::string>();
    const std::optional<SocketAddr> a = SocketAddr::parse(text);
    if (!a) return std::unexpected(ConfigError{ConfigError::Kind::BadBootstrap, text});
    c.bootstrap.push_back(*a);
  }
  return {};
}

}  // namespace

std::expected<ClientConfig, ConfigError> config_from_json(std::string_view text) {
  ClientConfig c = ClientConfig::defaults();
  c.relay_max_sessions = kEngineRelaySessions;
  c.relay_day_bytes = kEngineRelayDayBytes;
  c.relay_day_us = kEngineRelayDayUs;
  c.relay_rate = kEngineRelayRate;
  Json obj = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) obj = Json::object();
  c.help_others = unless_false(obj, "helpOthers");
  c.invite_public_addrs = unless_false(obj, "invitePublicAddrs");
  c.lan_after_internet = unless_false(obj, "lanAfterInternet");
  c.ip_protect = only_true(obj, "ipProtect");
  c.accept_helpers = only_true(obj, "acceptHelpers");
  if (const auto it = obj.find("linkLockS");
      it != obj.end() &&
      (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
    c.link_lock_s = it->get<std::uint64_t>();
  }
  if (auto r = read_relay(obj, c); !r) return std::unexpected(r.error());
  if (auto r = read_bootstrap(obj, c); !r) return std::unexpected(r.error());
  return c;
}

NodeConfig node_config(const ClientConfig& c) {
  NodeConfig n;
  n.suites = c.suites;
  n.conn.keepalive_min = c.keepalive_us;
  n.conn.keepalive_max = c.keepalive_max_us;
  n.conn.idle_timeout = c.idle_timeout_us;
  n.conn.max_unacked = c.stream_buffer_max;
  n.punch_window = c.punch_duration_us;
  n.punch_interval = c.punch_interval_us;
  n.hs_retransmit = c.handshake_resend_us;
  n.relay_refresh = c.relay_bind_refresh_us;
  n.cookie_threshold = c.cookie_threshold;
  n.relay_max_sessions = c.relay_max_sessions;
  n.relay_day_bytes = c.relay_day_bytes;
  n.relay_day_time = c.relay_day_us;
  n.relay_rate = c.relay_rate;
  n.help_others = c.help_others;
  return n;
}

}  // namespace wxr::client
