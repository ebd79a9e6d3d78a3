// Relays for this device: the pool of the DHT's relays and the relay adopted from
// it (own devices first), own devices probed as relays, a contact's helper relay,
// and the tick's anchor, relay-need and pool steps.
#include "client/relays.h"

#include <algorithm>
#include <string>

#include "base/time_units.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "overlay/natview.h"

namespace wxr::client {

namespace k = keys;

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

std::vector<SocketAddr> Relays::own_relays(std::uint64_t now) const {
  const Client& c = ctx_.client();
  const std::vector<SocketAddr> relays = c.dht().relays(now);
  std::vector<SocketAddr> out;
  for (const Id32& device : c.own_devices()) {
    const auto idx = c.tables().connection_index.find(device);
    if (idx == c.tables().connection_index.end()) continue;
    const std::optional<SocketAddr> a = direct_addr(ctx_.node().conn_path(idx->second));
    if (a && contains(relays, *a)) out.push_back(*a);
  }
  return out;
}

void Relays::probe_own_relays(std::uint64_t now) {
  Client& c = ctx_.client();
  const std::vector<SocketAddr> relays = c.dht().relays(now);
  for (const Id32& device : c.own_devices()) {
    const auto idx = c.tables().connection_index.find(device);
    if (idx == c.tables().connection_index.end()) continue;
    const std::optional<SocketAddr> a = direct_addr(ctx_.node().conn_path(idx->second));
    if (a && !contains(relays, *a) && !is_local_ip(*a)) c.ping(now, *a);
  }
}

// ---- The pool ----

void Relays::refresh_pool(std::uint64_t now) {
  Client& c = ctx_.client();
  const natview::NatView view =
      natview::NatView::from_observations(c.tables().stun_observations, c.dht().inbound());
  std::vector<SocketAddr> own = c.net().local_candidates;
  if (c.mapped_addr()) own.push_back(*c.mapped_addr());
  if (view.public_addr) own.push_back(*view.public_addr);
  t_.pool.clear();
  for (const SocketAddr& a : c.dht().relays(now)) {
    if (contains(own, a) || (view.symmetric && view.ip && same_ip(a, *view.ip))) continue;
    t_.pool.push_back(a);
  }
  const std::vector<SocketAddr> mine = own_relays(now);
  std::stable_partition(t_.pool.begin(), t_.pool.end(),
                        [&](const SocketAddr& a) { return contains(mine, a); });
  const std::optional<SocketAddr> o =
      mine.empty() ? std::nullopt : std::optional<SocketAddr>(mine.front());
  const bool o_pooled = o && contains(t_.pool, *o);
  if (o_pooled && o != t_.pool_relay) {
    t_.pool_relay = o;
  } else if (t_.pool_relay && contains(t_.pool, *t_.pool_relay)) {
    return;
  } else if (o_pooled) {
    t_.pool_relay = o;
  } else if (t_.pool.empty()) {
    t_.pool_relay.reset();
    return;
  } else if (ctx_.config().ip_protect) {
    ByteArray<8> r{};
    ctx_.random(r);
    std::uint64_t v = 0;
    for (const std::uint8_t b : r) v = (v << 8) | b;
    t_.pool_relay = t_.pool[v % t_.pool.size()];
  } else {
    t_.pool_relay = t_.pool.front();
  }
  c.slots_relay_changed(now);
}

void Relays::welcome(std::uint64_t now) {
  t_.next_own_probe = now;
  t_.next_pool_refresh = std::min(t_.next_pool_refresh, now + kWelcomeRefresh);
}

void Relays::want_relay(std::uint64_t now) {
  t_.need_relay = true;
  t_.next_pool_refresh = std::min(t_.next_pool_refresh, now);
}

void Relays::avoid(const std::set<SocketAddr>& seeds) {
  std::erase_if(t_.pool, [&](const SocketAddr& a) { return seeds.contains(a); });
  if (t_.pool_relay && seeds.contains(*t_.pool_relay)) t_.pool_relay.reset();
}

// ---- Helper relays ----

bool Relays::reached_at(const Id32& identity, const SocketAddr& a) const {
  const client::Tables& ct = ctx_.client().tables();
  if (const auto idx = ct.connection_index.find(identity); idx != ct.connection_index.end()) {
    if (direct_addr(ctx_.node().conn_path(idx->second)) == a) return true;
  }
  const auto last = ct.last_direct.find(identity);
  return last != ct.last_direct.end() && last->second == a;
}

// The sender's own hello names the relay, so only an address at which this device
// itself reached the sender is trusted to be the sender's: any contact could
// otherwise move this device's relay bindings and mailbox fetches to a host of its
// choosing.
bool Relays::helper_candidate(const Id32& identity, const std::optional<SocketAddr>& relay) const {
  const ClientConfig& config = ctx_.config();
  if (!config.accept_helpers || config.relay || !relay || ctx_.client().is_quarantined(identity)) {
    return false;
  }
  return reached_at(identity, *relay);
}

void Relays::adopt_helper(std::uint64_t now, const SocketAddr& relay) {
  Client& c = ctx_.client();
  c.set_configured_relay(relay);
  wire::Writer w;
  addr::write_addr(w, relay);
  (void)ctx_.store().put(k::kHelper, std::move(w).finish());
  for (const auto& [peer, contact] : c.contacts()) {
    c.relay_service().relay_bind(ctx_.node(), now, relay, contact_relay_token(contact.secret));
  }
  send_hellos();
  c.offline().fetch_mail_now(now);
}

void Relays::clear_helper(std::uint64_t) {
  Client& c = ctx_.client();
  const std::optional<Bytes> stored = ctx_.store().get(k::kHelper);
  (void)ctx_.store().del(k::kHelper);
  if (!stored) return;
  wire::Reader r(*stored);
  const auto helper = addr::read_addr(r);
  if (!helper || ctx_.config().relay != *helper) return;
  c.set_configured_relay(std::nullopt);
  for (const auto& [peer, contact] : c.contacts()) {
    c.relay_service().relay_unbind(contact_relay_token(contact.secret));
  }
  send_hellos();
}

void Relays::send_hellos() {
  Client& c = ctx_.client();
  std::vector<Id32> peers;
  for (const auto& [peer, conn] : c.tables().connection_index) peers.push_back(peer);
  for (const Id32& peer : peers) c.send_contact_check(peer);
}

// ---- The tick's relay steps ----

void Relays::tick_anchors(std::uint64_t now) {
  if (now < t_.next_anchor_save) return;
  t_.next_anchor_save = now + kAnchorEvery;
  Client& c = ctx_.client();
  const std::vector<SocketAddr> anchors = c.known_anchors();
  if (!anchors.empty()) {
    std::string text;
    for (const SocketAddr& a : anchors) {
      if (!text.empty()) text += ',';
      text += a.to_string();
    }
    (void)ctx_.store().put(k::kAnchors, as_bytes(text));
  }
  c.apply_seed_policy(anchors.size());
}

bool Relays::needed(std::uint64_t now) const {
  if (t_.need_relay) return true;
  const std::vector<SocketAddr> mine = own_relays(now);
  if (!mine.empty() && mine.front() != t_.pool_relay) return true;
  if (!t_.pool_relay && ctx_.config().ip_protect) return true;
  const Client& c = ctx_.client();
  const bool symmetric = !c.mapped_addr() && natview::NatView::from_observations(
                                                 c.tables().stun_observations, c.dht().inbound())
                                                 .symmetric;
  if (t_.pool_relay) return symmetric;
  return symmetric || !c.dht().relays(now).empty();
}

void Relays::tick_pool(std::uint64_t now) {
  const bool need = needed(now);
  Client& c = ctx_.client();
  if (now >= t_.next_own_probe) {
    t_.next_own_probe = now + kOwnProbeEvery;
    probe_own_relays(now);
    if (c.root_seed()) c.refresh_own_rendezvous(now);
  }
  if (!need || now < t_.next_pool_refresh) return;
  refresh_pool(now);
  if (t_.pool.empty()) {
    dht::NodeId target{};
    ctx_.random(target);
    (void)c.dht().start_lookup(now, target, dht::LookupKind{dht::LookupKind::FindNode{}});
  }
  t_.next_pool_refresh = now + (t_.pool.empty() ? kPoolEmptyEvery : kPoolEvery);
}

}  // namespace wxr::client
