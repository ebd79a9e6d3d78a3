// Contacts and invites as the node sees them (PSKs, relay tokens), the small
// lookups many features use (who is online, routes, progress notes), and the
// operations around a contact: requests, blocking, deletion, hellos, the own name,
// the push token, the contact views and the application's metadata.
#include <algorithm>

#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using client::contact_key;
using client::Id32;
using client::invite_key;

namespace {

// The reason code given to close_conn when blocking or deleting a contact ends the connection from
// this side.
constexpr std::uint64_t kCloseLocal = 0;

}  // namespace

// Derives the PSK id, the PSK and the relay token from the one contact secret and files the
// contact under each. The secret is taken over: it is cloned into the contact entry and then
// wiped, so the caller must not use it after the call.
void Client::install_contact(const Id32& identity, Secret<32>& secret) {
  const bool revoked = store_->get(k::key(k::kRevoked, identity)).has_value();
  const node::PskId psk_id = contact_key<16>(secret, "psk-id").array();
  // A revoked contact still gets its index entries and its record, so lookups by PSK id or token
  // can name it, but the node is given no key for it here.
  if (!revoked) {
    node_.install_psk(psk_id, contact_key<32>(secret, "psk"), PskKind{.kind = PskKind::Contact});
  }
  t_.psk_index[psk_id] = identity;
  t_.relay_token_index[client::contact_relay_token(secret)] = identity;
  t_.contacts.insert_or_assign(identity, client::Contact{revoked, secret.clone()});
  secret.wipe();
  // These two calls take only the identity, so they come after the maps above hold the contact.
  reach().sync_direct_answer(identity);
  reslot_contact(identity);
}

// Makes an invite usable: its PSK goes to the node and a slot is added for it. An invite that
// names relays also gets a connect attempt, filed under its relay token, and a bind at the first
// relay; further relays in the list are not used here.
void Client::install_invite(std::uint64_t now, const invite::Invite& inv, bool multi_use) {
  const node::PskId psk_id = invite_key<16>(inv.secret, "psk-id").array();
  const PskKind kind{.kind = multi_use ? PskKind::MultiUse : PskKind::OneTime, .stamp = inv.expiry};
  node_.install_psk(psk_id, invite_key<32>(inv.secret, "psk"), kind);
  add_invite_slot(now, inv, 0);
  if (inv.relays.empty()) return;
  const SocketAddr& relay = inv.relays.front();
  const Id32 token = invite_key<32>(inv.secret, "relay-token").array();
  client::Attempt a;
  a.relay = relay;
  a.signal_key = invite_key<32>(inv.secret, "signal-key");
  a.psk_id = psk_id;
  a.psk = invite_key<32>(inv.secret, "psk");
  // Expiry is in seconds and the deadline in microseconds, so 1,700,000,000 becomes
  // 1,700,000,000,000,000. Above 18,446,744,073,709 seconds the product would wrap round to an
  // early deadline, so it is capped at UINT64_MAX instead.
  a.deadline = inv.expiry > UINT64_MAX / 1'000'000 ? UINT64_MAX : inv.expiry * 1'000'000;
  // Installing the same invite again replaces its attempt, because the token depends only on the
  // invite's secret.
  t_.attempts.insert_or_assign(token, std::move(a));
  relay_->relay_bind(node_, now, relay, token);
}

// A connection alone does not count as online: peers with an open request and blocked peers are
// left out, at the cost of up to two store reads per connection.
std::vector<Id32> Client::online_ids() const {
  std::vector<Id32> out;
  for (const auto& [peer, conn] : t_.connection_index) {
    if (!is_quarantined(peer) && !is_blocked(peer)) out.push_back(peer);
  }
  return out;  // the index is ordered by identity bytes
}

// Null when no connection is indexed for the identity. The entry belongs to the node, so callers
// borrow the pointer and do not free it.
ConnEntry* Client::conn_for(const Id32& identity) {
  const auto it = t_.connection_index.find(identity);
  return it == t_.connection_index.end() ? nullptr : node_.conn_ref(it->second);
}

// The SHA-256 of the account's post-quantum root key, 32 bytes, or empty when no device list is
// known. For the own identity the list must also show this device as active; a peer is followed
// from identity to account to that account's view.
Bytes Client::pq_slot(const Id32& identity) const {
  const auto slot = [](const account::DeviceList& list) {
    const ByteArray<32> h = crypto::sha256(list.root_pq);
    return Bytes(h.begin(), h.end());
  };
  if (identity == id()) {
    if (own_list_ && own_list_->is_active(identity)) return slot(*own_list_);
    return {};
  }
  const auto acct = t_.device_accounts.find(identity);
  if (acct == t_.device_accounts.end()) return {};
  const auto view = t_.contact_views.find(acct->second);
  if (view == t_.contact_views.end()) return {};
  return slot(view->second.list());
}

// The presence of the record is what counts, not its content; accept_request and delete_contact
// end the quarantine by deleting it.
bool Client::is_quarantined(const Id32& identity) const {
  return store_->get(k::key(k::kRequest, identity)).has_value();
}

// As with requests, a record with any content means blocked.
bool Client::is_blocked(const Id32& identity) const {
  return store_->get(k::key(k::kBlocked, identity)).has_value();
}

// Times are microseconds in and milliseconds out: a start at 5,000,000 and a now of 5,250,000 give
// 250. A now before the start gives 0 rather than a wrapped, huge value.
void Client::note_progress(std::uint64_t now, const Id32& peer, std::string_view stage) {
  const std::uint64_t ms = now >= progress_start_ ? (now - progress_start_) / 1000 : 0;
  auto& stages = t_.progress_stages;
  // A stage keeps the time it was first reached, while the event below is queued on every call,
  // repeats included.
  if (std::none_of(stages.begin(), stages.end(), [&](const auto& s) { return s.first == stage; })) {
    stages.emplace_back(stage, ms);
  }
  queue(ClientEvent::ConnectProgress{peer, stage, ms});
}

std::optional<std::string_view> Client::route_of(const Id32& identity) const {
  const auto it = t_.connection_index.find(identity);
  if (it == t_.connection_index.end()) return std::nullopt;
  const std::optional<Path> path = node_.conn_path(it->second);
  if (!path) return std::nullopt;
  return client::route_word(*path);
}

// A live route wins over the remembered one. There is no time argument, so it is stamped with the
// last timer pass in whole seconds: 12,500,000 microseconds gives 12.
std::optional<client::LastRoute> Client::last_route(const Id32& identity) const {
  if (const auto word = route_of(identity)) return client::LastRoute{*word, last_pass_ / 1'000'000};
  const auto it = t_.last_routes.find(identity);
  if (it == t_.last_routes.end()) return std::nullopt;
  return it->second;
}

bool Client::any_relay_ad_online() const {
  const std::vector<Id32> online = online_ids();
  return std::any_of(online.begin(), online.end(), [&](const Id32& peer) {
    const onion::Ad* ad = onion_.ad_of(peer);
    return ad && ad->relay;
  });
}

// ---- Requests, blocking and deletion ----

void Client::accept_request(const Id32& identity) {
  (void)store_->del(k::key(k::kRequest, identity));
  // Comes after the delete, because online_ids leaves a peer out for as long as its request record
  // stands.
  announce_ad();
}

// Unblocking only removes the record and opens no connection. Blocking writes the record before it
// closes, so is_blocked already answers true while the closed step runs.
void Client::set_blocked(const Id32& identity, bool on) {
  if (!on) {
    (void)store_->del(k::key(k::kBlocked, identity));
    return;
  }
  const std::uint8_t one[] = {0x01};
  (void)store_->put(k::key(k::kBlocked, identity), one);
  // A local close queues no Closed event, so the closed step runs here.
  if (const auto idx = t_.connection_index.find(identity); idx != t_.connection_index.end()) {
    close_conn(idx->second, kCloseLocal);
  }
}

// Returns false, with nothing touched, for an identity that is not a contact. Otherwise it removes
// the entry, the live connection, the stored records, the ratchet session and every index or
// attempt reachable from the secret.
bool Client::delete_contact(std::uint64_t now, const Id32& identity) {
  const auto it = t_.contacts.find(identity);
  if (it == t_.contacts.end()) return false;
  // Both values must be derived before the erase below, since the secret they come from is wiped
  // with the entry and the later steps still need them.
  const node::PskId psk_id = contact_key<16>(it->second.secret, "psk-id").array();
  const Id32 token = client::contact_relay_token(it->second.secret);
  t_.contacts.erase(it);  // wipes the secret
  if (const auto idx = t_.connection_index.find(identity); idx != t_.connection_index.end()) {
    close_conn(idx->second, kCloseLocal);
  }
  // The blocked and revoked records are not in this list, so both marks outlast the deletion and
  // apply again if the identity returns.
  for (const std::string_view prefix :
       {k::kContact, k::kContactVersion, k::kKeyChanged, k::kPeerLast, k::kRequest, k::kVerified,
        k::kVerifyAttest, k::kVerifyOut}) {
    (void)store_->del(k::key(prefix, identity));
  }
  ratchets_.forget(*store_, identity);
  t_.upgrades.erase(identity);
  // The old keys must admit nothing: a deleted peer comes back only through a new
  // invite, as a contact request.
  poison_psk(psk_id);
  t_.psk_index.erase(psk_id);
  t_.relay_token_index.erase(token);
  t_.recent_sessions.erase(identity);
  remove_attempts_of(psk_id);
  t_.attempts.erase(token);
  relay_->relay_unbind(token);
  drop_slot(identity);
  (void)now;
  return true;
}

// An all-zero key marked as a used one-time key, so no handshake under the id
// succeeds any more.
void Client::poison_psk(const client::Id16& psk_id) {
  node_.install_psk(psk_id, Secret<32>{},
                    PskKind{.kind = PskKind::OneTime, .used = true, .stamp = 0});
}

// ---- Hellos and the own profile ----

void Client::on_hello(std::uint64_t now, const Id32& identity, std::string_view name,
                      const std::optional<SocketAddr>& relay, ByteView device_list) {
  // The cleaned name is what gets compared, so two raw names that clean to the same text cause no
  // second write and no Profile event.
  std::string cleaned = client::clean_name(name);
  if (const auto known = t_.peer_names.find(identity);
      known == t_.peer_names.end() || known->second != cleaned) {
    (void)store_->put(k::key(k::kPeerName, identity), as_bytes(cleaned));
    // The map takes a copy first because the next line moves the string into the event.
    t_.peer_names[identity] = cleaned;
    queue(ClientEvent::Profile{identity, std::move(cleaned)});
  }
  // A hello without a relay leaves the peer's last known relay in place.
  if (relay) {
    if (const auto known = t_.peer_relays.find(identity);
        known == t_.peer_relays.end() || known->second != *relay) {
      wire::Writer w;
      addr::write_addr(w, *relay);
      (void)store_->put(k::key(k::kPeerRelay, identity), std::move(w).finish());
      t_.peer_relays[identity] = *relay;
    }
  }
  // A hello's verified device list is never adopted as the own account's.
  if (auto list = client::hello_device_list(device_list)) on_device_list(identity, *list, false);
  // The dereference depends on helper_candidate answering false when the hello named no relay.
  if (relays().helper_candidate(identity, relay)) relays().adopt_helper(now, *relay);
}


void Client::set_name(std::string_view text) {
  profile_name_ = client::first_chars(text, client::kMaxNameChars);
  (void)store_->put(k::kProfileName, as_bytes(profile_name_));
  // The peers are copied out first, so a send that changes connection_index cannot upset the loop
  // that is walking it.
  std::vector<Id32> peers;
  for (const auto& [peer, conn] : t_.connection_index) peers.push_back(peer);
  for (const Id32& peer : peers) send_contact_check(peer);
}

// A missing token and an empty one mean the same: the stored token is deleted, and recipients get
// an empty PushToken, which on_envelope treats as an order to delete theirs.
void Client::set_push_token(std::uint64_t now, const std::optional<Bytes>& token,
                            const std::vector<Id32>& recipients) {
  const Bytes value = token.value_or(Bytes{});
  if (value.empty()) {
    (void)store_->del(k::kPushToken);
  } else {
    (void)store_->put(k::kPushToken, value);
  }
  const Bytes encoded = Envelope::encode(Envelope{envelope::PushToken{value}});
  for (const Id32& peer : recipients) {
    const auto c = t_.contacts.find(peer);
    // Unknown, revoked and quarantined peers, and those whose key changed, are passed over even
    // when the caller names them.
    if (c == t_.contacts.end() || c->second.revoked || is_quarantined(peer) || key_changed(peer)) {
      continue;
    }
    // Each recipient gets its own random item id, although the encoded envelope is shared.
    MessageId item{};
    random_(item);
    (void)outbox_.enqueue(*store_, item, peer, encoded);
    flush_outbox(now, peer);
  }
}

// ---- Application metadata ----

std::optional<Bytes> Client::meta_get(std::string_view key) const {
  return store_->get(k::meta(key));
}

// An empty value deletes the key, so meta_get never finds an empty value written through here.
void Client::meta_put(std::string_view key, ByteView value) {
  if (value.empty()) {
    (void)store_->del(k::meta(key));
  } else {
    (void)store_->put(k::meta(key), value);
  }
}

std::vector<std::string> Client::meta_keys(std::string_view prefix) const {
  std::vector<std::string> out = store_->keys(k::meta(prefix));
  // The store's own prefix is cut off, so a returned key can be passed straight back to meta_get.
  for (std::string& key : out) key.erase(0, k::kMeta.size());
  return out;
}

// ---- Contact views ----

std::vector<client::ContactInfo> Client::contact_info() const {
  std::vector<client::ContactInfo> out;
  out.reserve(t_.contacts.size());
  for (const auto& [identity, contact] : t_.contacts) out.push_back(contact_info_of(identity));
  return out;
}

// Also answers for an identity that is not a contact: whatever cannot be looked up keeps the
// default of its field.
client::ContactInfo Client::contact_info_of(const Id32& identity) const {
  client::ContactInfo info;
  info.identity = identity;
  if (const auto n = t_.peer_names.find(identity); n != t_.peer_names.end()) info.name = n->second;
  info.protection = client::protection_word(protection(identity));
  if (const auto acct = t_.device_accounts.find(identity); acct != t_.device_accounts.end()) {
    info.account = acct->second;
    if (const auto view = t_.contact_views.find(acct->second); view != t_.contact_views.end()) {
      info.devices = static_cast<std::uint32_t>(view->second.list().in_effect_count());
    }
  }
  if (const auto r = last_route(identity)) info.last_route = std::pair{r->word, r->seconds};
  const auto idx = t_.connection_index.find(identity);
  info.connected = idx != t_.connection_index.end();
  // A connection may be indexed without having a path yet; then connected is true while relayed
  // and other_network stay at their defaults.
  if (const std::optional<Path> path =
          info.connected ? node_.conn_path(idx->second) : std::nullopt) {
    const auto* relayed = std::get_if<Path::Relayed>(&path->v);
    info.relayed = relayed != nullptr;
    // The address this device really sends to: the relay's on a relayed path, the peer's own on a
    // direct one. That address is then looked for among the peers of the old socket.
    const SocketAddr& at = relayed ? relayed->relay : std::get<Path::Direct>(path->v).addr;
    const auto& others = net_.old_socket_peers;
    info.other_network = std::find(others.begin(), others.end(), at) != others.end();
  }
  if (const auto c = t_.contacts.find(identity); c != t_.contacts.end()) {
    info.revoked = c->second.revoked;
  }
  info.request = is_quarantined(identity);
  info.blocked = is_blocked(identity);
  info.key_changed = key_changed(identity);
  return info;
}

}  // namespace wxr
