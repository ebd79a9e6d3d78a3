// The power model and the periodic tick: the node's power- and NAT-derived flags,
// the slow saves (DHT nodes, relay budget, last routes), the relay address under
// IP protection, stalled and dead connections and the diagnostics event.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "overlay/natview.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

constexpr std::uint64_t kDay = 86'400 * kSecond;
constexpr std::uint64_t kSaveEvery = 300 * kSecond;
constexpr std::uint64_t kDiagEvery = 15 * kSecond;
constexpr std::size_t kReadyNodes = 4;
constexpr std::uint64_t kStallQuiet = 1'500'000;
constexpr std::uint64_t kDeadQuiet = 10 * kSecond;
constexpr std::uint64_t kStallMark = 30 * kSecond;
constexpr std::uint64_t kStallKeepalive = 300'000;
constexpr std::uint64_t kStallHold = 5 * kSecond;
constexpr std::uint64_t kNoRelayGrace = 8 * kSecond;
constexpr std::uint64_t kConsentRepeat = 120 * kSecond;
constexpr std::uint64_t kCloseLocal = 0;

std::uint64_t tick_interval(std::uint8_t tier) {
  static constexpr std::uint64_t kBySeconds[] = {1, 2, 10, 15};
  return kBySeconds[std::min<std::uint8_t>(tier, 3)] * kSecond;
}

// Shared address space (100.64.0.0/10) is a carrier's NAT, not a public address.
bool is_shared_v4(const SocketAddr& a) { return a.ip[0] == 100 && (a.ip[1] & 0xc0) == 64; }

bool under(std::uint64_t used, std::uint64_t limit) { return limit == 0 || used < limit; }

}  // namespace

// ---- Power ----

void Client::set_power(bool charging, bool unmetered, bool saver) {
  const bool relay_option = onion_.relay_enabled();
  const bool was_relay = relay_option && power_.full_power();
  power_.known = true;
  power_.charging = charging;
  power_.unmetered = unmetered;
  power_.saver = saver;
  onion_.set_power(charging, unmetered, saver);
  node_.set_help_now(power_.helping());
  if (relay_option && power_.full_power() != was_relay) announce_ad();
}

void Client::set_device_state(std::uint64_t now, bool screen_off, bool battery_low) {
  const std::uint8_t old_tier = power_.tier();
  power_.known = true;
  power_.screen_off = screen_off;
  power_.battery_low = battery_low;
  node_.set_help_now(power_.helping());
  if (power_.tier() < old_tier) {
    t_.ml.next_put.clear();
    next_dial_ = std::min(next_dial_, now);
    next_tick_ = std::min(next_tick_, now);
  }
}

void Client::set_foreground(std::uint64_t now, bool on) {
  const std::uint8_t old_tier = power_.tier();
  power_.foreground = on;
  if (!on) return;
  offline().fetch_mail_now(now);
  next_dial_ = now;
  if (power_.tier() < old_tier) next_tick_ = std::min(next_tick_, now);
}

// ---- The tick ----

void Client::tick(std::uint64_t now) {
  last_pass_ = std::max(last_pass_, now);
  if (own_rdv_deferred_ && now != 0) {
    own_rdv_deferred_ = false;
    own_rdv_start_redeem(now);
  }
  if (now < next_tick_) return;
  if (dht_started_ == 0) {
    next_tick_ = now + kSecond;
    return;
  }
  next_tick_ =
      now + (now < startup_until_ || short_code_active() ? kSecond : tick_interval(power_tier()));
  const std::size_t nodes = dht().table().size();
  if (dht_ready_at_ == 0 && nodes >= kReadyNodes) {
    dht_ready_at_ = now;
    t_.progress_stages.emplace_back("dht_ready_since_boot", (now - dht_started_) / 1000);
  }
  if (now >= next_dht_save_ && nodes > 1) {
    (void)store_->put(k::kDhtNodes, dht().export_nodes());
    next_dht_save_ = now + kSaveEvery;
  }
  relays().tick_anchors(now);
  if (history_wanted(now)) (void)request_history(now, false);
  tick_power(now);
  relays().tick_pool(now);
  tick_no_relay(now);
  check_stalls(now);
  if (now >= next_diag_) {
    next_diag_ = now + kDiagEvery;
    queue(ClientEvent::Diag{diag_line(now)});
  }
  tick_ml(now);
}

bool Client::short_code_active() const { return invites().short_code_active(); }

bool Client::reachable() const {
  if (mapped_addr_) return true;
  const natview::NatView v =
      natview::NatView::from_observations(t_.stun_observations, dht().inbound());
  if (!v.symmetric && v.inbound) return true;
  return std::any_of(net_.local_candidates.begin(), net_.local_candidates.end(),
                     [](const SocketAddr& l) {
                       const SocketAddr a = l.unmapped();
                       return !client::is_local_ip(a) && (a.is_v6() || !is_shared_v4(a));
                     });
}

void Client::tick_power(std::uint64_t now) {
  const bool reach = reachable();
  node_.set_help_now(!power_.known || power_.helping());
  const std::uint64_t seconds = now / kSecond;
  for (const auto& [peer, conn] : t_.connection_index) {
    const std::optional<std::string_view> word = route_of(peer);
    if (!word) continue;
    auto& entry = t_.last_routes[peer];
    if (entry.word != *word) routes_dirty_ = true;
    entry = client::LastRoute{*word, seconds};
  }
  const RelayBudget& budget = relay_->budget();
  if (now >= next_route_save_) {
    next_route_save_ = now + kSaveEvery;
    if (budget.bytes > 0) (void)store_->put(k::kRelayBudget, budget.encode());
    // The seconds of live routes are refreshed every 300 s.
    if (!t_.connection_index.empty()) routes_dirty_ = true;
  }
  if (routes_dirty_) save_routes(now);
  if (const std::uint64_t day = now / kDay; day != budget.day) {
    relay_->set_budget(RelayBudget{day, 0, 0});
  }
  const RelayBudget& today = relay_->budget();
  dht().set_relay_offer(reach && config_.help_others && node_.help_now() &&
                        under(today.bytes, config_.relay_day_bytes) &&
                        under(today.active, config_.relay_day_us));
}

void Client::save_routes(std::uint64_t now) {
  routes_dirty_ = false;
  std::string text;
  for (const auto& [peer, route] : t_.last_routes) {
    if (!text.empty()) text += '\n';
    text += hex_lower(peer);
    text += ',';
    text += route.word;
    text += ',';
    text += std::to_string(route.seconds);
  }
  (void)store_->put(k::kLastRoutes, as_bytes(text));
}

void Client::tick_no_relay(std::uint64_t now) {
  const std::optional<SocketAddr>& pooled = relays().pool_relay();
  const std::optional<SocketAddr> want =
      !config_.ip_protect ? std::nullopt : (pooled ? pooled : config_.relay);
  // The token comes with the relay's cookie; keep it while the relay stays.
  if (node_.my_relay() != want) node_.set_my_relay(want, {});
  if (!config_.ip_protect || want) {
    no_relay_since_ = 0;
    return;
  }
  if (no_relay_since_ == 0) {
    no_relay_since_ = std::max<std::uint64_t>(now, 1);
    return;
  }
  if (now < no_relay_since_ + kNoRelayGrace) return;
  for (const Id32& contact : slot_contacts()) {
    if (t_.connection_index.contains(contact) || has_consent(contact, false)) continue;
    const auto last = t_.consent_notified.find(contact);
    if (last != t_.consent_notified.end() && now < last->second + kConsentRepeat) continue;
    t_.consent_notified[contact] = now;
    const bool waiting = std::any_of(events_.begin(), events_.end(), [&](const ClientEvent& e) {
      const auto* d = std::get_if<ClientEvent::DirectConsentNeeded>(&e.v);
      return d && d->identity == contact && !d->nearby;
    });
    if (!waiting) queue(ClientEvent::DirectConsentNeeded{contact, false});
  }
}

// A connection that has data in flight and hears nothing back is probed quickly
// after 1.5 s and given up after 10 s; a quiet connection with nothing in flight
// is left to its keep-alives. The silence starts at the last send the tick first
// sees unanswered, and again whenever something arrives: an idle spell before a
// send says nothing about the path, and counting it would close healthy
// connections whenever a tick falls between a send and its acknowledgement.
void Client::check_stalls(std::uint64_t now) {
  const std::vector<std::pair<Id32, std::uint64_t>> live(t_.connection_index.begin(),
                                                         t_.connection_index.end());
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> waiting;
  for (const auto& [peer, conn] : live) {
    ConnEntry* e = node_.conn_ref(conn);
    if (!e) continue;
    Conn& c = e->conn;
    if (c.last_send() <= c.last_receive()) continue;
    const auto seen = t_.waiting_since.find(conn);
    const bool same = seen != t_.waiting_since.end() && seen->second.second == c.last_receive();
    // Lost packets waiting to be sent again leave nothing in flight for a moment.
    if (c.bytes_in_flight() == 0 && !same) continue;
    const std::uint64_t since = same ? seen->second.first : c.last_send();
    const std::uint64_t quiet = now > since ? now - since : 0;
    if (quiet > kStallQuiet && !t_.stalled.contains(peer)) {
      t_.stalled[peer] = now + kStallMark;
      c.set_keepalive_interval(kStallKeepalive);
      c.set_keepalive_hold_until(now + kStallHold);
      c.ping_now();
      slots_due_now(now, peer);
      next_tick_ = now;
    }
    if (quiet > kDeadQuiet) {
      close_conn(conn, kCloseLocal);
      next_dial_ = now;
      continue;
    }
    waiting[conn] = {since, c.last_receive()};
  }
  t_.waiting_since = std::move(waiting);
  std::erase_if(t_.stalled, [&](const auto& kv) { return kv.second <= now; });
}

}  // namespace wxr
