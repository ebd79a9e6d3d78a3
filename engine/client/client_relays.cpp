// Relays for this device: the pool of the DHT's relays and the relay adopted from
// it (own devices first), own devices probed as relays, a contact's helper relay,
// and the tick's anchor, relay-need and pool steps.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "overlay/natview.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

constexpr std::uint64_t kAnchorEvery = 60 * kSecond;
constexpr std::uint64_t kOwnProbeEvery = 30 * kSecond;
constexpr std::uint64_t kPoolEvery = 600 * kSecond;
constexpr std::uint64_t kPoolEmptyEvery = 5 * kSecond;
constexpr std::uint64_t kWelcomeRefresh = 2 * kSecond;

bool contains(const std::vector<SocketAddr>& list, const SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

bool same_ip(const SocketAddr& a, const natview::IpAddr& ip) {
  return dht::IpAddr::of(a).canonical() == ip;
}

std::optional<SocketAddr> direct_addr(const std::optional<Path>& p) {
  if (!p || !std::holds_alternative<Path::Direct>(p->v)) return std::nullopt;
  return std::get<Path::Direct>(p->v).addr;
}

}  // namespace

// ---- Own devices as relays ----

std::vector<SocketAddr> Client::own_relays(std::uint64_t now) const {
  const std::vector<SocketAddr> relays = dht().relays(now);
  std::vector<SocketAddr> out;
  for (const Id32& device : own_devices()) {
    const auto idx = t_.connection_index.find(device);
    if (idx == t_.connection_index.end()) continue;
    const std::optional<SocketAddr> a = direct_addr(node_.conn_path(idx->second));
    if (a && contains(relays, *a)) out.push_back(*a);
  }
  return out;
}

void Client::probe_own_relays(std::uint64_t now) {
  const std::vector<SocketAddr> relays = dht().relays(now);
  for (const Id32& device : own_devices()) {
    const auto idx = t_.connection_index.find(device);
    if (idx == t_.connection_index.end()) continue;
    const std::optional<SocketAddr> a = direct_addr(node_.conn_path(idx->second));
    if (a && !contains(relays, *a) && !client::is_local_ip(*a)) ping(now, *a);
  }
}

// ---- The pool ----

void Client::refresh_relay_pool(std::uint64_t now) {
  const natview::NatView view =
      natview::NatView::from_observations(t_.stun_observations, dht().inbound());
  std::vector<SocketAddr> own = net_.local_candidates;
  if (mapped_addr_) own.push_back(*mapped_addr_);
  if (view.public_addr) own.push_back(*view.public_addr);
  relay_pool_.clear();
  for (const SocketAddr& a : dht().relays(now)) {
    if (contains(own, a) || (view.symmetric && view.ip && same_ip(a, *view.ip))) continue;
    relay_pool_.push_back(a);
  }
  const std::vector<SocketAddr> mine = own_relays(now);
  std::stable_partition(relay_pool_.begin(), relay_pool_.end(),
                        [&](const SocketAddr& a) { return contains(mine, a); });
  const std::optional<SocketAddr> o =
      mine.empty() ? std::nullopt : std::optional<SocketAddr>(mine.front());
  const bool o_pooled = o && contains(relay_pool_, *o);
  if (o_pooled && o != pool_relay_) {
    pool_relay_ = o;
  } else if (pool_relay_ && contains(relay_pool_, *pool_relay_)) {
    return;
  } else if (o_pooled) {
    pool_relay_ = o;
  } else if (relay_pool_.empty()) {
    pool_relay_.reset();
    return;
  } else if (config_.ip_protect) {
    ByteArray<8> r{};
    random_(r);
    std::uint64_t v = 0;
    for (const std::uint8_t b : r) v = (v << 8) | b;
    pool_relay_ = relay_pool_[v % relay_pool_.size()];
  } else {
    pool_relay_ = relay_pool_.front();
  }
  slots_relay_changed(now);
}

// ---- Helper relays ----

bool Client::reached_at(const Id32& identity, const SocketAddr& a) const {
  if (const auto idx = t_.connection_index.find(identity); idx != t_.connection_index.end()) {
    if (direct_addr(node_.conn_path(idx->second)) == a) return true;
  }
  const auto last = t_.last_direct.find(identity);
  return last != t_.last_direct.end() && last->second == a;
}

// The sender's own hello names the relay, so only an address at which this device
// itself reached the sender is trusted to be the sender's: any contact could
// otherwise move this device's relay bindings and mailbox fetches to a host of its
// choosing.
bool Client::helper_candidate(const Id32& identity, const std::optional<SocketAddr>& relay) const {
  if (!config_.accept_helpers || config_.relay || !relay || is_quarantined(identity)) return false;
  return reached_at(identity, *relay);
}

void Client::adopt_helper(std::uint64_t now, const SocketAddr& relay) {
  config_.relay = relay;
  wire::Writer w;
  addr::write_addr(w, relay);
  (void)store_->put(k::kHelper, std::move(w).finish());
  for (const auto& [peer, contact] : t_.contacts) {
    relay_->relay_bind(node_, now, relay, client::contact_relay_token(contact.secret));
  }
  std::vector<Id32> peers;
  for (const auto& [peer, conn] : t_.connection_index) peers.push_back(peer);
  for (const Id32& peer : peers) send_contact_check(peer);
  offline().fetch_mail_now(now);
}

void Client::clear_helper(std::uint64_t now) {
  const std::optional<Bytes> stored = store_->get(k::kHelper);
  (void)store_->del(k::kHelper);
  if (!stored) return;
  wire::Reader r(*stored);
  const auto helper = addr::read_addr(r);
  if (!helper || config_.relay != *helper) return;
  config_.relay.reset();
  for (const auto& [peer, contact] : t_.contacts) {
    relay_->relay_unbind(client::contact_relay_token(contact.secret));
  }
  std::vector<Id32> peers;
  for (const auto& [peer, conn] : t_.connection_index) peers.push_back(peer);
  for (const Id32& peer : peers) send_contact_check(peer);
}

// ---- The tick's relay steps ----

void Client::tick_anchors(std::uint64_t now) {
  if (now < next_anchor_save_) return;
  next_anchor_save_ = now + kAnchorEvery;
  const std::vector<SocketAddr> anchors = known_anchors();
  if (!anchors.empty()) {
    std::string text;
    for (const SocketAddr& a : anchors) {
      if (!text.empty()) text += ',';
      text += a.to_string();
    }
    (void)store_->put(k::kAnchors, as_bytes(text));
  }
  apply_seed_policy(anchors.size());
}

bool Client::relay_needed(std::uint64_t now) const {
  if (need_relay_) return true;
  const std::vector<SocketAddr> mine = own_relays(now);
  if (!mine.empty() && mine.front() != pool_relay_) return true;
  if (!pool_relay_ && config_.ip_protect) return true;
  const bool symmetric =
      !mapped_addr_ &&
      natview::NatView::from_observations(t_.stun_observations, dht().inbound()).symmetric;
  if (pool_relay_) return symmetric;
  return symmetric || !dht().relays(now).empty();
}

void Client::tick_relay_pool(std::uint64_t now) {
  const bool need = relay_needed(now);
  if (now >= next_own_probe_) {
    next_own_probe_ = now + kOwnProbeEvery;
    probe_own_relays(now);
    if (root_seed()) refresh_own_rendezvous(now);
  }
  if (!need || now < next_pool_refresh_) return;
  refresh_relay_pool(now);
  if (relay_pool_.empty()) {
    dht::NodeId target{};
    random_(target);
    (void)dht().start_lookup(now, target, dht::LookupKind{dht::LookupKind::FindNode{}});
  }
  next_pool_refresh_ = now + (relay_pool_.empty() ? kPoolEmptyEvery : kPoolEvery);
}

void Client::relays_welcome(std::uint64_t now) {
  next_own_probe_ = now;
  next_pool_refresh_ = std::min(next_pool_refresh_, now + kWelcomeRefresh);
}

}  // namespace wxr
