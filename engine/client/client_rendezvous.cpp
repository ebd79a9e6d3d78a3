// Contact rendezvous records in the own DHT, finished lookups of short codes and
// contact records, the local-address rule and the reaction to a network change.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"

namespace wxr {

using client::contact_key;
using client::Id32;

namespace {

constexpr std::uint64_t kRdvRepublish = 1'800 * kSecond;
constexpr std::uint64_t kRdvLife = 3'600;  // seconds
constexpr std::uint64_t kHurry = 30 * kSecond;
constexpr std::uint64_t kUpgradeSoon = 3 * kSecond;
constexpr std::uint64_t kFastKeepalive = 300'000;
constexpr std::uint64_t kFastHold = 5 * kSecond;

// The key a device signs its record for this contact with: publisher is its own
// identity key.
crypto::Identity rdv_signer(const Secret<32>& secret, const Id32& publisher) {
  const Secret<32> seed = crypto::hkdf<32>("wxr/v1/contact-rv", secret.view(), publisher);
  return crypto::Identity::from_seed(seed);
}

bool is_loopback(const SocketAddr& addr) {
  const SocketAddr a = addr.unmapped();
  if (a.is_v4()) return a.ip[0] == 127;
  ByteArray<16> one{};
  one[15] = 1;
  return std::equal(one.begin(), one.end(), a.ip.begin());
}

}  // namespace

// ---- The contact record ----

void Client::publish_rendezvous(std::uint64_t now) {
  if (!config_.relay) return;
  for (const auto& [peer, contact] : t_.contacts) publish_contact_record(now, contact.secret);
  next_rdv_publish_ = now + kRdvRepublish;
}

void Client::publish_contact_record(std::uint64_t now, const Secret<32>& s) {
  if (!config_.relay) return;
  wire::Writer w;
  addr::write_addr(w, *config_.relay);
  const Bytes value = invite::seal_blob(contact_key<32>(s, "rv-enc"), id(), w.bytes());
  auto record = dht::Record::sign(rdv_signer(s, id()), contact_key<32>(s, "rv-salt").array(), now,
                                  now / kSecond + kRdvLife, value);
  if (record) (void)dht().put(now, *record);
}

// The record under the old secret names a key the contact no longer looks up.
void Client::contact_record_moved(std::uint64_t now, const Id32& identity) {
  if (const auto c = t_.contacts.find(identity); c != t_.contacts.end()) {
    publish_contact_record(now, c->second.secret);
  }
}

void Client::connect_contact(std::uint64_t now, const Id32& identity) {
  const auto c = t_.contacts.find(identity);
  if (c == t_.contacts.end()) return;
  const Secret<32>& s = c->second.secret;
  const dht::Key key = dht::Record::key_for(rdv_signer(s, identity).public_key(),
                                            contact_key<32>(s, "rv-salt").array());
  t_.rdv_lookups[dht().start_lookup(now, key, dht::LookupKind{dht::LookupKind::FindValue{}})] =
      identity;
}

void Client::on_rdv_lookup(std::uint64_t now, const Id32& identity,
                           const std::optional<dht::Record>& record) {
  const auto c = t_.contacts.find(identity);
  if (c == t_.contacts.end()) return;
  const Secret<32>& s = c->second.secret;
  std::optional<SocketAddr> relay;
  if (record && record->public_key == rdv_signer(s, identity).public_key()) {
    if (const auto plain =
            invite::open_blob(contact_key<32>(s, "rv-enc"), identity, record->value)) {
      wire::Reader r(*plain);
      if (auto a = addr::read_addr(r)) relay = *a;
    }
  }
  const Id32 token = client::contact_relay_token(s);
  if (!relay) {
    queue(ClientEvent::ConnectFailed{token});
    return;
  }
  // Met meanwhile (say through the rendezvous slots): a second relayed session
  // would only contend with the live one.
  if (t_.connection_index.contains(identity)) return;
  start_relay_attempt(now, *relay, token, contact_key<32>(s, "signal-key"),
                      contact_key<16>(s, "psk-id").array(), contact_key<32>(s, "psk"), identity);
}

bool Client::on_invite_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d) {
  if (invites().on_lookup(now, d)) return true;
  if (on_slot_lookup(now, d)) return true;
  if (const auto it = t_.rdv_lookups.find(d.lookup); it != t_.rdv_lookups.end()) {
    const Id32 identity = it->second;
    t_.rdv_lookups.erase(it);
    on_rdv_lookup(now, identity, d.value);
    return true;
  }
  // The first lookup to finish, usually the self lookup, brings the first publication.
  if (!next_rdv_publish_) publish_rendezvous(now);
  return false;
}

// ---- Local addresses ----

bool Client::lan_addr_allowed(const std::optional<Id32>& peer, const SocketAddr& a) const {
  if (!config_.lan_after_internet) return true;
  if (!client::is_local_ip(a) || is_loopback(a)) return true;
  const auto& bound = net_.local_candidates;
  if (std::find(bound.begin(), bound.end(), a) != bound.end()) return true;
  if (!peer) return false;
  const auto ann = t_.announced_addrs.find(*peer);
  return ann != t_.announced_addrs.end() &&
         std::find(ann->second.begin(), ann->second.end(), a) != ann->second.end();
}

// ---- Network change ----

void Client::network_changed(std::uint64_t now) {
  t_.stun_observations.clear();
  mapped_addr_.reset();
  next_stun_ = now;
  slots_network_changed(now);
  ++counters_.net_changes;
  startup_until_ = now + kHurry;
  rdv_hurry_until_ = now + kHurry;
  moved_until_ = now + kHurry;
  next_dial_ = now;
  next_tick_ = now;
  offline().fetch_mail_now(now);
  for (auto& [peer, u] : t_.upgrades) {
    u.tries = 0;
    u.next = std::min(u.next, now + kUpgradeSoon);
  }
  std::vector<std::pair<Id32, std::uint64_t>> live(t_.connection_index.begin(),
                                                   t_.connection_index.end());
  for (const auto& [peer, conn] : live) {
    // The check goes first: sending resets a connection's keep-alive to its slow
    // start, which would undo the fast one.
    send_contact_check(peer);
    if (ConnEntry* e = node_.conn_ref(conn)) {
      e->conn.set_keepalive_interval(kFastKeepalive);
      e->conn.ping_now();
      e->conn.set_keepalive_hold_until(now + kFastHold);
    }
  }
  (void)dht().start_lookup(now, dht().id(), dht::LookupKind{dht::LookupKind::FindNode{}});
  net_.wake_request = true;
}

}  // namespace wxr
