#include "api/methods/network.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "api/engine.h"
#include "base/time_units.h"
#include "client/client_api_seams.h"
#include "overlay/onion.h"

namespace wxr::api {

namespace {

constexpr std::uint64_t kDayUs = 86'400'000'000;

Json opt_addr(const std::optional<SocketAddr>& a) { return a ? Json(addr_text(*a)) : Json(); }

const Json* string_member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? &*it : nullptr;
}

Json relay_serve(const Client& c, std::uint64_t now) {
  const ClientConfig& cfg = c.config();
  const RelayBudget& b = c.relay_service().budget();
  const bool today = b.day == now / kDayUs;
  const client::Power& p = c.power();
  const bool power_ok = !p.known || p.helping();
  return Json{{"on", c.config().help_others},
              {"active", c.config().help_others && power_ok},
              {"powerOk", power_ok},
              {"sessions", c.relay_service().relay_sessions(now)},
              {"bytesToday", today ? b.bytes : 0},
              {"capBytes", cfg.relay_day_bytes},
              {"minutesToday", (today ? b.active : 0) / kMinute},
              {"capMinutes", cfg.relay_day_us / kMinute},
              {"maxSessions", cfg.relay_max_sessions}};
}

Json net_job(Client& c, std::uint64_t now) {
  Json o = Json::object();
  const auto views = c.contact_info();
  o["online"] = std::count_if(views.begin(), views.end(), [](const auto& v) { return v.connected; });
  o["relayed"] = std::count_if(views.begin(), views.end(), [](const auto& v) { return v.relayed; });
  o["contacts"] = views.size();
  o["addrs"] = addr_list(c.candidate_addrs());
  o["dhtNodes"] = c.dht().table().size();
  o["publicAddr"] = opt_addr(c.public_addr());
  o["natType"] = c.nat_type();
  o["mapped"] = opt_addr(client::mapped_addr(c));
  o["relay"] = opt_addr(client::relay_addr(c));
  o["relayPool"] = client::relay_pool_size(c);
  const auto punch = client::last_punch(c);
  o["lastPunch"] = punch ? Json(utf8_text(as_bytes(*punch))) : Json();
  Json stages = Json::array();
  for (const auto& [word, ms] : client::connect_stages(c))
    stages.push_back(Json::array({word, ms}));
  o["stages"] = std::move(stages);
  o["onion"] = onion::mode_text(c.onion().mode());
  o["onionRelay"] = client::onion_relay(c);
  o["onionHops"] = c.onion().last_route_len();
  o["relayedCells"] = c.onion().cells_relayed();
  o["coverCells"] = c.onion().cover_cells();
  o["storageRollback"] = c.store().rollback_detected();
  o["storageDamaged"] = c.store().damaged();
  o["ipProtect"] = c.ip_protect();
  o["diag"] = c.reachability();
  o["quiet"] = c.power_tier();
  o["natKeepaliveS"] = c.natka().interval(now) / kSecond;
  const Est est = c.natka().current();
  o["natGoodS"] = est.good / kSecond;
  o["natBadS"] = est.failed ? Json(*est.failed / kSecond) : Json();
  o["mlNodes"] = client::mainline_nodes(c);
  o["relayServe"] = relay_serve(c, now);
  return o;
}

}  // namespace

std::expected<Json, EngineError> net(Engine& e, const Json&) { return e.call(net_job); }

std::expected<Json, EngineError> power(Engine& e, const Json& p) {
  const bool charging = flag_off(p, "charging"), unmetered = flag_off(p, "unmetered");
  const bool saver = flag_off(p, "saver"), screen_off = flag_off(p, "screenOff");
  const bool battery_low = flag_off(p, "batteryLow");
  e.call([=](Client& c, std::uint64_t now) {
    c.set_power(charging, unmetered, saver);
    c.set_device_state(now, screen_off, battery_low);
  });
  return Json::object();
}

std::expected<Json, EngineError> foreground(Engine& e, const Json& p) {
  const bool on = flag_on(p, "foreground");
  e.call([on](Client& c, std::uint64_t now) { c.set_foreground(now, on); });
  return Json::object();
}

std::expected<Json, EngineError> anchor_set(Engine& e, const Json& p) {
  const bool on = flag_on(p, "on");
  e.call([on](Client& c, std::uint64_t) { c.set_help_others(on); });
  return Json::object();
}

std::expected<Json, EngineError> helpers_set(Engine& e, const Json& p) {
  const bool on = flag_off(p, "on");
  e.call([on](Client& c, std::uint64_t) { c.set_accept_helpers(on); });
  return Json::object();
}

std::expected<Json, EngineError> onion_set(Engine& e, const Json& p) {
  const Json* m = string_member(p, "mode");
  const std::optional<onion::Mode> mode =
      m ? onion::parse_mode(m->get_ref<const std::string&>()) : std::nullopt;
  std::optional<bool> relay;
  if (p.is_object() && p.contains("relay") && p["relay"].is_boolean())
    relay = p["relay"].get<bool>();
  e.call([mode, relay](Client& c, std::uint64_t now) {
    if (mode) (void)c.set_onion_mode(now, *mode);
    if (relay) {
      client::set_onion_relay(c, *relay);
      client::announce_ad(c);
    }
  });
  return Json::object();
}

std::expected<Json, EngineError> protect_set(Engine& e, const Json& p) {
  const bool on = flag_on(p, "on");
  e.call([on](Client& c, std::uint64_t now) { c.set_ip_protect(now, on); });
  offline_refresh_call(e);
  return Json::object();
}

std::expected<Json, EngineError> protect_get(Engine& e, const Json&) {
  return Json{{"on", e.call([](Client& c, std::uint64_t) { return c.ip_protect(); })}};
}

std::expected<Json, EngineError> protect_consent(Engine& e, const Json& p) {
  const auto text = str_param(p, "identity");
  if (!text) return std::unexpected(text.error());
  const auto identity = unhex<32>(*text);
  if (!identity) return std::unexpected(identity.error());
  const bool grant = flag_off(p, "grant"), once = flag_on(p, "once");
  const bool nearby = flag_off(p, "nearby");
  e.call([=, id = *identity](Client& c, std::uint64_t now) {
    client::set_direct_consent(c, now, id, nearby, grant, once);
  });
  offline_refresh_call(e);
  return Json::object();
}

std::expected<Json, EngineError> net_changed(Engine& e, const Json& p) {
  NetChange plan = plan_net_change(p);
  if (plan.command) {
    e.send_net_command(*plan.command);
  } else {
    e.call([cands = e.local_candidates()](Client& c, std::uint64_t now) {
      c.net().local_candidates = cands;
      c.network_changed(now);
    });
  }
  if (plan.rename) {
    e.call([name = std::move(plan.network)](Client& c, std::uint64_t) {
      c.natka().set_network(name);
    });
  }
  return Json::object();
}

namespace {

std::string_view hidden_states[] = {"protected", "protected_single", "waiting"};

Json ip_status(Client& c) {
  Json contacts = Json::array();
  for (const auto& [id, contact] : c.tables().contacts) {
    const std::string_view state = client::protection(c, id);
    const bool hidden = std::find(std::begin(hidden_states), std::end(hidden_states), state) !=
                        std::end(hidden_states);
    contacts.push_back({{"identity", hex_lower(id)},
                        {"state", state},
                        {"verified", client::is_ip_verified(c, id)},
                        {"hidden", hidden}});
  }
  return Json{{"mode", client::ip_mode_text(client::ip_mode(c))},
              {"contacts", std::move(contacts)}};
}

}  // namespace

std::expected<Json, EngineError> ip_mode(Engine& e, const Json& p) {
  if (const Json* m = string_member(p, "mode")) {
    const auto mode = client::parse_ip_mode(m->get_ref<const std::string&>());
    if (!mode)
      return std::unexpected(EngineError::coded("BAD_MODE", "off | unverified | everyone"));
    e.call([mode = *mode](Client& c, std::uint64_t now) { client::set_ip_mode(c, now, mode); });
    offline_refresh_call(e);
  }
  return e.call([](Client& c, std::uint64_t) { return ip_status(c); });
}

std::expected<Json, EngineError> ip_verified(Engine& e, const Json& p) {
  const auto text = str_param(p, "identity");
  if (!text) return std::unexpected(text.error());
  const auto identity = unhex<32>(*text);
  if (!identity) return std::unexpected(identity.error());
  const bool on = flag_on(p, "on");
  e.call([on, id = *identity](Client& c, std::uint64_t now) {
    client::set_ip_verified(c, now, id, on);
  });
  offline_refresh_call(e);
  return Json::object();
}

std::expected<Json, EngineError> push_set(Engine& e, const Json& params) {
  std::optional<Bytes> token;
  if (params.is_object()) {
    if (const auto it = params.find("token"); it != params.end() && it->is_string()) {
      auto bytes = unhex_vec(it->get<std::string>());
      if (!bytes) return std::unexpected(bytes.error());
      token = std::move(*bytes);
    }
  }
  auto verified = hex32_list(params, "verified");
  if (!verified) return std::unexpected(verified.error());
  e.call([t = std::move(token), v = std::move(*verified)](Client& c, std::uint64_t now) {
    c.set_push_token(now, t, v);
  });
  return Json::object();
}

std::optional<std::uint64_t> parse_net_handle(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

NetChange plan_net_change(const Json& params) {
  const Json* h = string_member(params, "handle");
  const Json* k = string_member(params, "kind");
  const std::string_view kind = k ? std::string_view(k->get_ref<const std::string&>()) : "";
  NetChange out;
  const auto handle = h ? parse_net_handle(h->get_ref<const std::string&>()) : std::nullopt;
  if (handle) out.command = udp::NetCmd::from_kind(kind, *handle);
  out.network = handle ? "net:" + std::to_string(*handle) : "default";
  out.rename = !(k && kind == "lost");
  return out;
}

}  // namespace wxr::api
