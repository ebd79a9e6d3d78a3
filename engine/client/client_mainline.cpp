// Rendezvous slots: making invite and contact slots, their own-DHT publishes and
// lookups on the periodic tick, and the Mainline DHT fallback of the timer pass.
#include "client/client_mainline.h"

#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;
using client::MlSlot;

namespace {

// Six hours. Both sides of a slot must be in the same period to derive the same epoch.
constexpr std::uint64_t kEpoch = 21'600 * kSecond;
constexpr std::uint64_t kAcceptorLife = 180 * kSecond;
constexpr std::uint64_t kInviteBase = 2 * kSecond;
constexpr std::uint64_t kContactBase = 20 * kSecond;
constexpr std::uint64_t kWantedLookup = kSecond;
constexpr std::uint64_t kWantedPublish = 5 * kSecond;
// Also the pace for contact slots in the foreground. It is well inside the 600 s life of an invite
// record, so a record is renewed about ten times before it would run out.
constexpr std::uint64_t kOtherPublish = 60 * kSecond;
constexpr std::uint64_t kContactPublishBg = 600 * kSecond;
constexpr std::uint64_t kOwnLookupFg = 20 * kSecond;
constexpr std::uint64_t kOwnLookupBg = 60 * kSecond;
constexpr std::uint64_t kBackoffFrom = 180 * kSecond;
constexpr std::uint64_t kBackoffStep = 60 * kSecond;
constexpr std::uint64_t kBackoffCap = 60 * kSecond;
// Record lives are in whole seconds, unlike the scaled intervals above, because they are added to
// now / kSecond.
constexpr std::uint64_t kContactLifeS = 86'400;
constexpr std::uint64_t kOtherLifeS = 600;
constexpr std::uint64_t kMlJoinAfter = kSecond;
constexpr std::uint64_t kMlPutOther = 5 * kSecond;
constexpr std::uint64_t kMlExportEvery = 300 * kSecond;
constexpr std::uint64_t kOwnPeerFreshS = 1'800;
constexpr std::uint64_t kOwnRefreshEvery = 30 * kSecond;
// Compared with <=, so seven nodes still count as few, while kFewDhtNodes is compared with < and
// four nodes are already enough.
constexpr std::size_t kFewMlNodes = 7;
constexpr std::size_t kFewDhtNodes = 4;
// Bound into every sealed slot payload; sealing and opening must use the same string, on our own
// DHT and on Mainline alike.
constexpr std::string_view kRdvAd = "wxr/v3/rdv";

// Tiers above 3 use the last entry, so a larger value cannot read past the table.
std::uint64_t by_tier(std::uint8_t tier, const std::uint64_t (&seconds)[4]) {
  return seconds[std::min<std::uint8_t>(tier, 3)] * kSecond;
}

// The first slot for which pred holds.
template <class Pred>
std::optional<std::size_t> find_slot(const std::vector<MlSlot>& slots, Pred pred) {
  const auto it = std::find_if(slots.begin(), slots.end(), pred);
  if (it == slots.end()) return std::nullopt;
  return static_cast<std::size_t>(it - slots.begin());
}

// Mixes the shared contact secret with one side's identity. Each side can therefore work out both
// seeds: its own to sign with, and the other's to know which public key to look up. The joined
// buffer holds the secret in plain form and is wiped before returning.
Secret<32> contact_seed(const Secret<32>& secret, const Id32& identity) {
  Bytes material(secret.view().begin(), secret.view().end());
  material.insert(material.end(), identity.begin(), identity.end());
  Secret<32> seed = blake3::derive_key("wxr/v3/rdv-contact", material);
  secure_wipe(material.data(), material.size());
  return seed;
}

Id32 public_of(const Secret<32>& seed) { return crypto::Identity::from_seed(seed).public_key(); }

// The pseudo observer under which the Mainline client's address vote is kept.
SocketAddr mainline_observer() { return SocketAddr::v4({0, 0, 0, 0}, 6881); }

}  // namespace

namespace client {

// Copies field by field because the secrets need an explicit clone. A field added to MlSlot must
// be added here too, or the copy silently keeps its default.
MlSlot MlSlot::clone() const {
  MlSlot s;
  s.own_key = own_key;
  s.peer_key = peer_key;
  s.seal_key = seal_key.clone();
  s.relay_token = relay_token;
  s.psk = psk.clone();
  s.psk_id = psk_id;
  s.deadline = deadline;
  s.base_interval = base_interval;
  s.next_lookup = next_lookup;
  s.next_publish = next_publish;
  s.next_seq = next_seq;
  s.peer_time = peer_time;
  s.created = created;
  s.ml_seq = ml_seq;
  s.expected_peer = expected_peer;
  s.contact = contact;
  s.side = side;
  return s;
}

// Hashes the number of the current six-hour period. At 50,000 s that is 50,000 / 21,600 = 2, and
// it stays 2 until 64,800 s, when records move to new keys.
ByteArray<32> slot_epoch(std::uint64_t now) {
  wire::Writer w;
  w.put_u64(now / kEpoch);
  return blake3::derive_key("wxr/v3/slot-epoch", w.bytes()).array();
}

}  // namespace client

namespace mainline_fallback {

namespace {
// Filled from bootstrap_addrs on first use; set_default_table replaces the contents for later
// calls of default_table, which hands out a copy.
std::vector<SocketAddr>& table_ref() {
  static std::vector<SocketAddr> table = bootstrap_addrs();
  return table;
}
}  // namespace

std::vector<SocketAddr> bootstrap_addrs() {
  return {SocketAddr::v4({87, 98, 162, 88}, 6881), SocketAddr::v4({52, 72, 53, 129}, 6881),
          SocketAddr::v4({185, 157, 221, 247}, 25401), SocketAddr::v4({212, 129, 33, 59}, 6881),
          SocketAddr::v4({52, 72, 45, 48}, 6881)};
}

std::vector<SocketAddr> default_table() { return table_ref(); }
void set_default_table(std::vector<SocketAddr> table) { table_ref() = std::move(table); }

}  // namespace mainline_fallback

// ---- Making slots ----

std::optional<std::size_t> Client::slot_of_token(const Id32& token) const {
  // The index holds only until slots are next removed, so code that waits for a reply keeps the
  // token or the peer key instead.
  return find_slot(t_.ml.slots, [&](const MlSlot& s) { return s.relay_token == token; });
}

std::optional<std::size_t> Client::contact_slot(const Id32& identity) const {
  return find_slot(t_.ml.slots, [&](const MlSlot& s) { return s.contact == identity; });
}

// The one place where slots are erased, so that the seed and the Mainline schedule kept under the
// slot's keys go with it. Lookups and gets still running are left alone: their results find no
// slot and are dropped. Later slots move down, which makes indexes held by a caller stale.
void Client::remove_slots(const std::function<bool(const MlSlot&)>& doomed) {
  client::MlTables& ml = t_.ml;
  std::erase_if(ml.slots, [&](const MlSlot& s) {
    if (!doomed(s)) return false;
    ml.own_seeds.erase(s.own_key);
    ml.needed_since.erase(s.relay_token);
    ml.next_put.erase(s.relay_token);
    return true;
  });
}

// Starts from the clock in seconds but never below the number saved by publish_slot. If 1001 was
// saved and the clock now says 900, the result is 1001, so a clock set back does not lead to a
// sequence that nodes have already passed. A saved value of any size but eight bytes is ignored.
std::uint64_t Client::slot_seq(const Id32& own_key, std::uint64_t now) const {
  std::uint64_t seq = now / kSecond;
  if (const auto v = store_->get(k::key(k::kMainlineSeq, own_key)); v && v->size() == 8) {
    wire::Reader r(*v);
    seq = std::max(seq, *r.u64());
  }
  return seq;
}

// Makes the slot for one end of an invite: side 0 for the inviter, side 1 for the one who accepts.
// Both ends derive the same two seeds, and the side decides which one signs and which one's public
// key is looked up.
void Client::add_invite_slot(std::uint64_t now, const invite::Invite& inv, std::uint8_t side) {
  const Id32 token = client::invite_key<32>(inv.secret, "relay-token").array();
  // A slot left from an earlier use of the same invite would share the token, so it is replaced
  // rather than doubled.
  remove_slots([&](const MlSlot& s) { return s.relay_token == token; });
  const Secret<32> signal = client::invite_key<32>(inv.secret, "signal-key");
  Secret<32> a = blake3::derive_key("wxr/v3/rdv-invite-a", signal.view());
  Secret<32> b = blake3::derive_key("wxr/v3/rdv-invite-b", signal.view());
  Secret<32>& own_seed = side == 0 ? a : b;
  MlSlot s;
  s.own_key = public_of(own_seed);
  s.peer_key = public_of(side == 0 ? b : a);
  s.seal_key = signal.clone();
  s.relay_token = token;
  s.psk = client::invite_key<32>(inv.secret, "psk");
  s.psk_id = client::invite_key<16>(inv.secret, "psk-id").array();
  // The accepting side gives up after 180 s, while the inviter's slot lasts as long as the invite.
  s.deadline = side == 1 ? now + kAcceptorLife : client::sat_micros(inv.expiry);
  s.base_interval = kInviteBase;
  s.next_lookup = s.next_publish = s.created = now;
  s.next_seq = slot_seq(s.own_key, now);
  // Only the accepting side knows from the invite whom to expect; the inviter's slot leaves the
  // peer open.
  if (side == 1) s.expected_peer = inv.inviter;
  s.side = side;
  t_.ml.own_seeds.insert_or_assign(s.own_key, std::move(own_seed));
  t_.ml.slots.push_back(std::move(s));
  // Brings the next tick forward so the new slot does not wait for the one already scheduled.
  next_tick_ = std::min(next_tick_, now);
}

// Makes the lasting slot for a contact from the shared secret. Nothing happens if the contact is
// unknown or already has a slot, so repeated calls are harmless.
void Client::rendezvous_keys(std::uint64_t now, const Id32& identity) {
  const auto c = t_.contacts.find(identity);
  if (c == t_.contacts.end() || contact_slot(identity)) return;
  const Secret<32>& secret = c->second.secret;
  Secret<32> own_seed = contact_seed(secret, id());
  MlSlot s;
  s.own_key = public_of(own_seed);
  s.peer_key = public_of(contact_seed(secret, identity));
  s.seal_key = client::contact_key<32>(secret, "rv-enc");
  s.relay_token = client::contact_relay_token(secret);
  s.psk = client::contact_key<32>(secret, "psk");
  s.psk_id = client::contact_key<16>(secret, "psk-id").array();
  s.base_interval = kContactBase;
  s.next_lookup = s.next_publish = s.created = now;
  s.next_seq = slot_seq(s.own_key, now);
  s.expected_peer = s.contact = identity;
  // The smaller identity takes side 1. Both ends compare the same pair from opposite positions, so
  // they arrive at different sides without exchanging anything.
  s.side = std::lexicographical_compare(id().begin(), id().end(), identity.begin(), identity.end())
               ? 1
               : 0;
  t_.ml.own_seeds.insert_or_assign(s.own_key, std::move(own_seed));
  t_.ml.slots.push_back(std::move(s));
}

// Rebuilds a contact's slot after its secret has changed. The relay token is derived from the
// secret, so an equal token means the slot is current.
void Client::reslot_contact(const Id32& identity) {
  const auto i = contact_slot(identity);
  const auto c = t_.contacts.find(identity);
  if (!i || c == t_.contacts.end() ||
      t_.ml.slots[*i].relay_token == client::contact_relay_token(c->second.secret)) {
    return;
  }
  // The old slot has to go first, because rendezvous_keys returns early when the contact still has
  // one.
  remove_slots([&](const MlSlot& s) { return s.contact == identity; });
  rendezvous_keys(std::max(now_, last_pass_), identity);
}

void Client::drop_invite_slots(const client::Id16& psk_id) {
  // The own-device slot changes hands in own_rdv_connected, which follows.
  if (own_rdv_psk(psk_id)) return;
  // Slots of contacts stay even if the key id matches; only invite slots are dropped.
  remove_slots([&](const MlSlot& s) { return !s.contact && s.psk_id == psk_id; });
}

void Client::drop_slot(const Id32& identity) {
  remove_slots([&](const MlSlot& s) { return s.contact == identity; });
}

std::vector<Id32> Client::slot_contacts() const {
  std::vector<Id32> out;
  for (const MlSlot& s : t_.ml.slots) {
    if (s.contact) out.push_back(*s.contact);
  }
  return out;
}

void Client::slots_due_now(std::uint64_t now, const Id32& identity) {
  for (MlSlot& s : t_.ml.slots) {
    if (s.contact != identity) continue;
    // Times are only ever moved earlier. A slot that is already overdue keeps its older time and
    // with it its place at the front of the next step.
    s.next_lookup = std::min(s.next_lookup, now);
    s.next_publish = std::min(s.next_publish, now);
  }
}

// ---- The rendezvous step ----

Bytes Client::slot_payload(std::uint64_t now, const MlSlot& s, const client::Cands& cands) const {
  // The plain text is the time in seconds followed by the encoded candidates, sealed under the key
  // both ends share.
  wire::Writer w;
  w.put_u64(now / kSecond);
  const Bytes offer = cands.encode();
  w.put(offer);
  return invite::seal_blob(s.seal_key, as_bytes(kRdvAd), w.bytes());
}

// Signs and stores one record on our own DHT, then sets the next time. The time moves on even when
// the seed is missing or signing fails, so such a slot is not tried again on every tick.
void Client::publish_slot(std::uint64_t now, MlSlot& s, const ByteArray<32>& epoch, bool wanted,
                          bool own_slot) {
  const client::Cands cands = own_slot ? own_cands() : cands_for(s.expected_peer);
  if (const auto seed = t_.ml.own_seeds.find(s.own_key); seed != t_.ml.own_seeds.end()) {
    // Takes the clock unless the slot is already ahead of it. With next_seq at 1001 and the clock
    // at 1000 s, 1001 is sent and 1002 is saved for slot_seq to read after a restart.
    const std::uint64_t seq = std::max(s.next_seq, now / kSecond);
    const std::uint64_t life = s.contact ? kContactLifeS : kOtherLifeS;
    auto record = dht::Record::sign(crypto::Identity::from_seed(seed->second), epoch, seq,
                                    now / kSecond + life, slot_payload(now, s, cands));
    if (record) {
      (void)dht().put(now, *record);
      ++counters_.ml_pub;
      s.next_seq = seq + 1;
      wire::Writer w;
      w.put_u64(s.next_seq);
      (void)store_->put(k::key(k::kMainlineSeq, s.own_key), w.bytes());
    }
  }
  const std::uint64_t later =
      s.contact ? (in_foreground() ? kOtherPublish : kContactPublishBg) : kOtherPublish;
  s.next_publish = now + (wanted ? kWantedPublish : later);
}

void Client::lookup_slot(std::uint64_t now, MlSlot& s, const ByteArray<32>& epoch,
                         std::uint64_t next) {
  const std::uint64_t lookup = dht().start_lookup(now, dht::Record::key_for(s.peer_key, epoch),
                                                  dht::LookupKind{dht::LookupKind::FindValue{}});
  // Remembers the peer key and not the slot's index, which may have shifted by the time the lookup
  // ends.
  t_.ml.lookups[lookup] = client::MlTables::Lookup{s.peer_key, now};
  s.next_lookup = now + next;
}

// Each entry in due pairs a slot with the interval to set once its lookup starts. Slots beyond the
// limit keep their old time and so sort ahead in the next step.
void Client::start_slot_lookups(std::uint64_t now, const ByteArray<32>& epoch,
                                std::vector<std::pair<std::size_t, std::uint64_t>>& due) {
  using client::MlTables;
  auto& slots = t_.ml.slots;
  // Longest due first: a slot that waited is taken before one due again since,
  // so the slots at the end of the list get their turn even at 1 s intervals.
  std::stable_sort(due.begin(), due.end(), [&](const auto& x, const auto& y) {
    return slots[x.first].next_lookup < slots[y.first].next_lookup;
  });
  // The inner minimum keeps the unsigned subtraction from wrapping if more than kMaxPending
  // lookups are open.
  const std::size_t room =
      MlTables::kMaxPending - std::min(t_.ml.lookups.size(), MlTables::kMaxPending);
  const std::size_t n = std::min({due.size(), room, MlTables::kLookupsPerStep});
  for (std::size_t i = 0; i < n; ++i) lookup_slot(now, slots[due[i].first], epoch, due[i].second);
}

namespace {

// Contacts have a fixed pace, 20 s in the foreground and 120 s in the background. Other slots slow
// down with age.
std::uint64_t lookup_interval(std::uint64_t now, const MlSlot& s, bool wanted, bool foreground) {
  if (wanted) return kWantedLookup;
  if (s.contact) return foreground ? s.base_interval : 6 * s.base_interval;
  const std::uint64_t age = now > s.created ? now - s.created : 0;
  std::uint64_t d = s.base_interval;
  if (age >= kBackoffFrom) {
    // With a base of 2 s the interval stays at 2 s until an age of 240 s, is 4 s from there, 8 s
    // at 300 s, and at 480 s the shift gives 64 s, which the cap cuts to 60 s. In the background
    // the result is multiplied by four. The limit of 6 bounds the shift for very old slots.
    const std::uint64_t k = std::min<std::uint64_t>((age - kBackoffFrom) / kBackoffStep, 6);
    d = std::min(s.base_interval << k, kBackoffCap);
  }
  return foreground ? d : 4 * d;
}

}  // namespace

// One rendezvous step on our own DHT. Expiry and the own-device refresh come first because the
// lists built afterwards hold slot indexes, and no slot may be removed between the loop and the
// use of those lists.
void Client::tick_ml(std::uint64_t now) {
  remove_slots([&](const MlSlot& s) { return now >= s.deadline; });
  if (now >= next_own_refresh_) {
    next_own_refresh_ = now + kOwnRefreshEvery;
    own_rdv_refresh(now);
  }
  // A lookup whose end never came (its report lost) must not hold a place for good.
  std::erase_if(t_.ml.lookups, [&](const auto& e) {
    return now >= e.second.started + client::MlTables::kLookupLife;
  });
  slots_meet_first_dht_node(now);
  std::vector<std::pair<std::size_t, std::uint64_t>> due;  // (slot, its next interval)
  struct PublishDue {
    std::size_t slot;
    bool wanted;
    bool own_slot;
  };
  std::vector<PublishDue> publishes;
  const ByteArray<32> epoch = client::slot_epoch(now);
  const std::optional<Id32> own = own_rdv_token();
  const bool foreground = in_foreground();
  for (std::size_t i = 0; i < t_.ml.slots.size(); ++i) {
    MlSlot& s = t_.ml.slots[i];
    const bool own_slot = own && s.relay_token == *own;
    // Outside its active window, and with nothing heard from the other device yet, the own-device
    // slot only looks and does not publish.
    if (own_slot && now >= own_rdv_until_ && s.peer_time == 0) {
      if (now < s.next_lookup) continue;
      // Under protection without a pool relay, the lookup is put off as long as the table holds a
      // node with a public address. The slot stays due meanwhile.
      if (config_.ip_protect && !relays().pool_relay() && dht_knows_public_node()) continue;
      due.emplace_back(i, foreground ? kOwnLookupFg : kOwnLookupBg);
      continue;
    }
    if (config_.ip_protect) {
      const client::Cands cands = own_slot ? own_cands() : cands_for(s.expected_peer);
      // Under protection a slot with neither an address nor a relay to offer is passed over
      // entirely, lookup included. Its times are untouched, so it goes ahead on the first tick
      // after a candidate appears.
      if (cands.addrs.empty() && !cands.relay) {
        if (!relays().pool_relay()) slot_want_relay(now);
        continue;
      }
    }
    const bool wanted = now < rdv_hurry_until_ || (s.contact && t_.stalled.contains(*s.contact));
    bool publish = true;
    if (s.contact) {
      const auto live = t_.connection_index.find(*s.contact);
      publish = live == t_.connection_index.end() || wanted;
      // Here the contact is known to have a live connection, so live can be followed. Publishing
      // goes on only if the contact has consent and the path is not direct; a direct path has
      // nothing more to gain from a record.
      if (!publish && config_.ip_protect && has_consent(*s.contact, false)) {
        const std::optional<Path> path = node_.conn_path(live->second);
        publish = path && !std::holds_alternative<Path::Direct>(path->v);
      }
    }
    // Publishing and lookup are decided apart: a connected contact stops being published but is
    // still looked up.
    if (publish && now >= s.next_publish) publishes.push_back({i, wanted, own_slot});
    if (now >= s.next_lookup) due.emplace_back(i, lookup_interval(now, s, wanted, foreground));
  }
  // Longest due first and at most kPublishesPerStep: 1,000 contact slots due at once
  // (a start, a network change) go out over several steps, as their lookups do.
  auto& slots = t_.ml.slots;
  std::stable_sort(publishes.begin(), publishes.end(), [&](const auto& x, const auto& y) {
    return slots[x.slot].next_publish < slots[y.slot].next_publish;
  });
  const std::size_t n = std::min(publishes.size(), client::MlTables::kPublishesPerStep);
  for (std::size_t i = 0; i < n; ++i) {
    const PublishDue& p = publishes[i];
    publish_slot(now, slots[p.slot], epoch, p.wanted, p.own_slot);
  }
  start_slot_lookups(now, epoch, due);
}

// At start the first steps run before the bootstrap nodes answer: what they
// published and looked up reached no one, and the schedule would not repeat it for
// 20 to 60 s, so two contacts that came back together missed each other that long.
// The first step that knows a node does it again.
void Client::slots_meet_first_dht_node(std::uint64_t now) {
  // The flag makes this happen once; until a node is known, each step leaves the schedule as it
  // is.
  if (slots_saw_dht_node_ || dht().table().size() == 0) return;
  slots_saw_dht_node_ = true;
  for (MlSlot& s : t_.ml.slots) {
    s.next_publish = std::min(s.next_publish, now);
    s.next_lookup = std::min(s.next_lookup, now);
  }
}

// Walks the buckets and stops at the first address that is not local. An empty table gives false.
bool Client::dht_knows_public_node() const {
  const auto& table = dht().table();
  for (std::size_t b = 0; b < dht::BUCKET_COUNT; ++b) {
    for (const dht::Contact& c : table.bucket(b)) {
      if (!client::is_local_ip(c.addr)) return true;
    }
  }
  return false;
}

// True means the lookup belonged to a slot, whether or not it found anything usable; false leaves
// the event to the caller.
bool Client::on_slot_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d) {
  const auto it = t_.ml.lookups.find(d.lookup);
  if (it == t_.ml.lookups.end()) return false;
  const Id32 peer_key = it->second.peer_key;
  t_.ml.lookups.erase(it);
  // A value signed by another key is ignored before any attempt to open it.
  if (!d.value || d.value->public_key != peer_key) return true;
  const auto slot = find_slot(t_.ml.slots, [&](const MlSlot& s) { return s.peer_key == peer_key; });
  if (!slot) return true;
  const std::optional<Bytes> plain =
      invite::open_blob(t_.ml.slots[*slot].seal_key, as_bytes(kRdvAd), d.value->value);
  if (plain) on_slot_plain(now, *slot, *plain);
  return true;
}

// ---- The Mainline fallback ----

std::vector<std::size_t> Client::ml_needed(std::uint64_t now, bool restricted,
                                           const std::optional<Id32>& own) const {
  std::vector<std::size_t> out;
  const bool few_nodes = dht().table().size() < kFewDhtNodes;
  const auto& slots = t_.ml.slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const MlSlot& s = slots[i];
    if (s.peer_time != 0) continue;
    const bool own_slot = own && s.relay_token == *own;
    // Past its window the own-device slot is served by ml_own_slot at a slower pace, so it must
    // not be listed here as well.
    if (own_slot && now >= own_rdv_until_) continue;
    if (s.contact) {
      const Id32& c = *s.contact;
      // Consent matters only under protection (and costs a store read).
      const bool consent = config_.ip_protect && has_consent(c, false);
      if (restricted && !consent) continue;
      if (t_.connection_index.contains(c)) continue;
      // Under protection an unconnected contact needs a further reason: a thin DHT table, consent,
      // or something in the outbox owed to it. Without protection, being unconnected is enough.
      if (config_.ip_protect && !few_nodes && !consent && !outbox_.owes(c)) continue;
    } else {
      if (restricted) continue;
      // A redeeming own device is the acceptor of its own-device invite.
      const bool acceptor = own_slot || s.side == 1;
      // An inviter's slot falls back to Mainline only while our own DHT knows fewer than four
      // nodes; the accepting side does so regardless.
      if (!acceptor && !few_nodes) continue;
    }
    out.push_back(i);
  }
  return out;
}

// Creates the Mainline client on first need. Saved nodes are imported before the bootstrap starts,
// so it can draw on them along with the fixed addresses.
void Client::ml_join(std::uint64_t now) {
  mainline_ = std::make_unique<mainline::Mainline>(random_);
  if (const auto nodes = store_->get(k::kMainlineNodes)) (void)mainline_->import_nodes(*nodes, now);
  mainline_->add_bootstrap(ml_bootstrap_);
  (void)mainline_->bootstrap(now);
  ml_next_boot_ = now + by_tier(0, {15, 15, 60, 120});
  ++counters_.ml_boot;
  ++counters_.ml_joins;
  record_stage(now, "mainline_join");
}

// With candidates it puts our record and then asks for the peer's; without them it only asks. If
// the seed is missing when candidates are given, neither is done.
void Client::ml_put_get(std::uint64_t now, MlSlot& s, const ByteArray<32>& epoch,
                        const std::optional<client::Cands>& cands) {
  if (cands) {
    const auto seed = t_.ml.own_seeds.find(s.own_key);
    if (seed == t_.ml.own_seeds.end()) return;
    // Nodes refuse a sequence they hold with another value: never use one twice.
    const std::uint64_t seq = std::max(now / kSecond, s.ml_seq + 1);
    auto item = mainline::Item::sign(crypto::Identity::from_seed(seed->second), epoch,
                                     static_cast<std::int64_t>(seq), slot_payload(now, s, *cands));
    if (item) {
      s.ml_seq = seq;
      (void)mainline_->put(now, std::move(*item));
    }
  }
  // The token finds the slot again when the answer arrives, wherever it then stands in the list.
  t_.ml.ops[mainline_->get(now, s.peer_key, epoch)] = client::MlTables::Op{s.relay_token, now};
}

// Takes over the own-device slot once its window has closed.
void Client::ml_own_slot(std::uint64_t now, const ByteArray<32>& epoch,
                         const std::optional<Id32>& own) {
  if (!own || now < own_rdv_until_) return;
  const auto i = slot_of_token(*own);
  if (!i) return;
  MlSlot& s = t_.ml.slots[*i];
  const auto due = t_.ml.next_put.find(s.relay_token);
  if (due != t_.ml.next_put.end() && now < due->second) return;
  if (s.peer_time == 0) {
    ml_put_get(now, s, epoch, std::nullopt);
    // Until the other device has been heard, we only listen, every 20 s or 60 s. Once heard,
    // records are exchanged every 5 s for 30 minutes: with peer_time at 1000 s this runs through
    // second 2799 and then stops.
    t_.ml.next_put[s.relay_token] = now + (in_foreground() ? kOwnLookupFg : kOwnLookupBg);
  } else if (s.peer_time + kOwnPeerFreshS > now / kSecond) {
    ml_put_get(now, s, epoch, own_cands());
    t_.ml.next_put[s.relay_token] = now + kMlPutOther;
  }
}

// One Mainline step: decide whether it may run, find the slots in need, join if necessary, take in
// results, then start new operations in the places left.
void Client::tick_mainline(std::uint64_t now) {
  bool restricted = false;
  // Protected, without a relay and outside mode 1, the step runs only for contacts with consent.
  // With no consent at all it ends here, before any timeout or event is handled.
  if (config_.ip_protect && !node_.my_relay() && ip_mode() != 1) {
    if (!slot_mainline_allowed()) {
      mainline_direct_ = false;
      return;
    }
    restricted = true;
  }
  const std::optional<Id32> own = own_rdv_token();
  const std::vector<std::size_t> needed = ml_needed(now, restricted, own);
  mainline_direct_ = restricted && !needed.empty();
  // The map is rebuilt from the slots in need now, which drops the others. A slot that recovers
  // and fails again therefore starts a new one-second wait.
  std::map<Id32, std::uint64_t> since;
  bool ripe = false;
  for (const std::size_t i : needed) {
    const Id32& token = t_.ml.slots[i].relay_token;
    const auto old = t_.ml.needed_since.find(token);
    const std::uint64_t t = old != t_.ml.needed_since.end() ? old->second : now;
    since[token] = t;
    ripe = ripe || now >= t + kMlJoinAfter;
  }
  t_.ml.needed_since = std::move(since);
  if (!mainline_) {
    // The wait applies only to joining. Once the client exists it is kept and driven even when no
    // slot needs it.
    if (!ripe) return;
    ml_join(now);
  }
  mainline_->on_timeout(now);
  if (mainline_->table().size() <= kFewMlNodes && now >= ml_next_boot_) {
    ml_next_boot_ = now + by_tier(power_tier(), {15, 15, 60, 120});
    ++counters_.ml_boot;
    mainline_->add_bootstrap(ml_bootstrap_);
    (void)mainline_->bootstrap(now);
  }
  // Results are taken in before the due list is built, so places freed by finished gets can be
  // used in this same step.
  drain_mainline(now);
  std::erase_if(t_.ml.ops, [&](const auto& e) {
    return now >= e.second.started + client::MlTables::kLookupLife;
  });
  const ByteArray<32> epoch = client::slot_epoch(now);
  // Due slots, longest due first (never put: first of all), as many as fit.
  std::vector<std::pair<std::uint64_t, std::size_t>> due;  // (due since, slot)
  for (const std::size_t i : needed) {
    if (i >= t_.ml.slots.size()) break;  // the drain may have removed slots
    const MlSlot& s = t_.ml.slots[i];
    const auto at = t_.ml.next_put.find(s.relay_token);
    if (at != t_.ml.next_put.end() && now < at->second) continue;
    // ml_put_get would return at once for a slot without a seed, and it would take one of the few
    // places for nothing.
    if (!t_.ml.own_seeds.contains(s.own_key)) continue;
    due.emplace_back(at != t_.ml.next_put.end() ? at->second : 0, i);
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t n = 0; n < due.size() && n < client::MlTables::kLookupsPerStep; ++n) {
    if (t_.ml.ops.size() >= client::MlTables::kMaxPending) break;
    MlSlot& s = t_.ml.slots[due[n].second];
    ml_put_get(now, s, epoch, cands_for(s.expected_peer));
    // A contact waits 5, 60, 300 or 600 s by power tier; an invite slot always waits 5 s.
    t_.ml.next_put[s.relay_token] =
        now + (s.contact ? by_tier(power_tier(), {5, 60, 300, 600}) : kMlPutOther);
  }
  // The own-device slot comes last and only gets a place that the others left over.
  if (t_.ml.ops.size() < client::MlTables::kMaxPending) ml_own_slot(now, epoch, own);
  if (now >= ml_next_export_) {
    ml_next_export_ = now + kMlExportEvery;
    // Saved only with more than seven nodes, so a thin table does not replace a better one from an
    // earlier run.
    if (mainline_->table().size() > kFewMlNodes) {
      (void)store_->put(k::kMainlineNodes, mainline_->export_nodes());
    }
  }
}

void Client::drain_mainline(std::uint64_t now) {
  if (!mainline_) return;
  if (!config_.ip_protect || slot_mainline_allowed()) {
    if (const auto pub = mainline_->public_addr()) {
      const SocketAddr observer = mainline_observer();
      // The previous entry is removed before the new one is added, so Mainline has a single vote
      // on our address however often this runs.
      std::erase_if(t_.stun_observations,
                    [&](const natview::Observation& o) { return o.observer == observer; });
      client::add_observation(t_.stun_observations, observer, *pub);
    }
  }
  while (const auto e = mainline_->poll_event()) {
    const auto* got = std::get_if<mainline::Event::Got>(&e->v);
    if (!got) continue;
    const auto op = t_.ml.ops.find(got->op);
    if (op == t_.ml.ops.end()) continue;
    const Id32 token = op->second.relay_token;
    // Erased before the checks, so an empty or unusable answer also frees its place.
    t_.ml.ops.erase(op);
    const auto i = slot_of_token(token);
    if (!got->item || !i) continue;
    const MlSlot& s = t_.ml.slots[*i];
    // The item must be signed by the key this slot expects. The index was looked up afresh for
    // this event, since handling the one before may have changed the list.
    if (got->item->k != s.peer_key) continue;
    const std::optional<Bytes> plain =
        invite::open_blob(s.seal_key, as_bytes(kRdvAd), got->item->v);
    if (!plain) continue;
    record_stage(now, "mainline_found");
    on_slot_plain(now, *i, *plain);
  }
}

void Client::kick_mainline(std::uint64_t now) {
  for (const MlSlot& s : t_.ml.slots) {
    // Backdated by the one-second join wait, so a slot still in need is ripe on the next tick.
    // Below one second the subtraction would wrap, hence the zero.
    t_.ml.needed_since[s.relay_token] = now >= kSecond ? now - kSecond : 0;
    t_.ml.next_put.erase(s.relay_token);
  }
  next_tick_ = std::min(next_tick_, now);
}

// After a network change a thin Mainline table may bootstrap again at once, and earlier votes on
// our address are dropped because they describe the old network.
void Client::slots_network_changed(std::uint64_t now) {
  ml_next_boot_ = now;
  if (mainline_) mainline_->forget_votes();
  slots_all_due(now);
}

// Keeps only the first time each stage is reached, as the time since the start divided by 1000: a
// difference of 1,500,000 is stored as 1500. A time before the start counts as 0.
void Client::record_stage(std::uint64_t now, std::string_view stage) {
  auto& stages = t_.progress_stages;
  if (std::any_of(stages.begin(), stages.end(), [&](const auto& s) { return s.first == stage; })) {
    return;
  }
  stages.emplace_back(stage, now >= progress_start_ ? (now - progress_start_) / 1000 : 0);
}

// Mode 1 is enough on its own; in any other mode at least one slot must have consent.
bool Client::slot_mainline_allowed() const { return ip_mode() == 1 || reach().any_slot_consent(); }

}  // namespace wxr
