// Contacts and invites as the node sees them (PSKs, relay tokens), and the small
// lookups many features use: who is online, routes, progress notes.
#include <algorithm>

#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using client::contact_key;
using client::Id32;
using client::invite_key;

void Client::install_contact(const Id32& identity, Secret<32>& secret) {
  const bool revoked = store_->get(k::key(k::kRevoked, identity)).has_value();
  const node::PskId psk_id = contact_key<16>(secret, "psk-id").array();
  if (!revoked) {
    node_.install_psk(psk_id, contact_key<32>(secret, "psk"), PskKind{.kind = PskKind::Contact});
  }
  t_.psk_index[psk_id] = identity;
  t_.relay_token_index[client::contact_relay_token(secret)] = identity;
  t_.contacts.insert_or_assign(identity, client::Contact{revoked, secret.clone()});
  secret.wipe();
}

void Client::install_invite(std::uint64_t now, const invite::Invite& inv, bool multi_use) {
  const node::PskId psk_id = invite_key<16>(inv.secret, "psk-id").array();
  const PskKind kind{.kind = multi_use ? PskKind::MultiUse : PskKind::OneTime, .stamp = inv.expiry};
  node_.install_psk(psk_id, invite_key<32>(inv.secret, "psk"), kind);
  if (inv.relays.empty()) return;
  const SocketAddr& relay = inv.relays.front();
  const Id32 token = invite_key<32>(inv.secret, "relay-token").array();
  client::Attempt a;
  a.relay = relay;
  a.signal_key = invite_key<32>(inv.secret, "signal-key");
  a.psk_id = psk_id;
  a.psk = invite_key<32>(inv.secret, "psk");
  a.deadline = inv.expiry > UINT64_MAX / 1'000'000 ? UINT64_MAX : inv.expiry * 1'000'000;
  t_.attempts.insert_or_assign(token, std::move(a));
  relay_->relay_bind(node_, now, relay, token);
}

std::vector<Id32> Client::online_ids() const {
  std::vector<Id32> out;
  for (const auto& [peer, conn] : t_.connection_index) {
    if (!is_quarantined(peer) && !is_blocked(peer)) out.push_back(peer);
  }
  return out;  // the index is ordered by identity bytes
}

ConnEntry* Client::conn_for(const Id32& identity) {
  const auto it = t_.connection_index.find(identity);
  return it == t_.connection_index.end() ? nullptr : node_.conn_ref(it->second);
}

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

bool Client::is_quarantined(const Id32& identity) const {
  return store_->get(k::key(k::kRequest, identity)).has_value();
}

bool Client::is_blocked(const Id32& identity) const {
  return store_->get(k::key(k::kBlocked, identity)).has_value();
}

void Client::note_progress(std::uint64_t now, const Id32& peer, std::string_view stage) {
  const std::uint64_t ms = now >= progress_start_ ? (now - progress_start_) / 1000 : 0;
  auto& stages = t_.progress_stages;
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

}  // namespace wxr
