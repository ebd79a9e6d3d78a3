// IP protection: setting the mode and protect flag, granting and withdrawing
// consent to direct paths, closing the direct connections that lose it, the
// protection state of a contact, and the Mainline gate of the timer pass. The
// records and their caches are the reach area's (reach.h).
#include <algorithm>

#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

constexpr std::uint64_t kCloseLocal = 0;

bool is_direct(const std::optional<Path>& p) {
  return p && std::holds_alternative<Path::Direct>(p->v);
}

}  // namespace

// ---- Mode and flag ----

void Client::set_ip_mode(std::uint64_t now, std::uint8_t mode) {
  const std::uint8_t v[] = {mode};
  protect_put(k::kIpMode, v);
  set_ip_protect(now, mode != 0);
  enforce_protection(now);
}

void Client::set_ip_protect(std::uint64_t now, bool on) {
  config_.ip_protect = on;
  const std::uint8_t flag[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  protect_put(k::kIpMax, flag);
  sync_direct_answers();
  if (on) {
    enforce_protection(now);
    set_mapped(now, std::nullopt);
  }
  next_dial_ = now;
  next_stun_ = now;
  no_relay_since_ = 0;
  t_.consent_notified.clear();
  slots_all_due(now);
  kick_mainline(now);
  net_.wake_request = true;
}

bool Client::stun_allowed() const { return !config_.ip_protect || mainline_allowed(); }

bool Client::mainline_allowed() const {
  if (!config_.ip_protect) return false;
  return ip_mode() == 1 || any_slot_consent();
}

bool Client::any_slot_consent() const {
  const std::vector<Id32> contacts = slot_contacts();
  return std::any_of(contacts.begin(), contacts.end(),
                     [&](const Id32& c) { return has_consent(c, false); });
}

// ---- Consent ----

bool Client::consent_for_addr(const Id32& identity, const SocketAddr& a) const {
  return !config_.ip_protect || has_consent(identity, client::is_local_ip(a));
}

void Client::set_direct_consent(std::uint64_t now, const Id32& identity, bool near, bool grant,
                                bool session_only) {
  const std::string key = k::key(near ? k::kIpNear : k::kIpOk, identity);
  if (grant) {
    if (session_only) {
      reach().grant_session(identity, near);
    } else {
      const std::uint8_t one[] = {1};
      protect_put(key, one);
    }
    consent_granted(now, identity, near);
  } else {
    reach().withdraw_session(identity, near);
    protect_delete(key);
    enforce_protection(now);
  }
  sync_direct_answer(identity);
  send_contact_check(identity);
  net_.wake_request = true;
}

void Client::set_ip_verified(std::uint64_t now, const Id32& identity, bool on) {
  const std::string key = k::key(k::kIpVerified, identity);
  if (on) {
    const std::uint8_t one[] = {1};
    protect_put(key, one);
  } else {
    protect_delete(key);
  }
  sync_direct_answer(identity);
  if (ip_mode() != 1) return;
  if (on) {
    consent_granted(now, identity, false);
  } else {
    enforce_protection(now);
  }
  send_contact_check(identity);
  net_.wake_request = true;
}

void Client::consent_granted(std::uint64_t now, const Id32& identity, bool near) {
  next_dial_ = now;
  if (!near) {
    next_stun_ = now;
    t_.consent_notified.erase(identity);
    kick_mainline(now);
  }
  slots_due_now(now, identity);
  const auto idx = t_.connection_index.find(identity);
  if (idx == t_.connection_index.end() || !config_.direct_upgrade) return;
  const std::optional<Path> path = node_.conn_path(idx->second);
  if (path && !is_direct(path)) t_.upgrades[identity] = client::Upgrade{0, now, idx->second};
}

// ---- Enforcing ----

void Client::enforce_protection(std::uint64_t now) {
  std::vector<std::pair<Id32, std::uint64_t>> lost;
  for (const auto& [peer, conn] : t_.connection_index) {
    const std::optional<Path> path = node_.conn_path(conn);
    if (is_direct(path) && !consent_for_addr(peer, std::get<Path::Direct>(path->v).addr)) {
      lost.emplace_back(peer, conn);
    }
  }
  for (const auto& [peer, conn] : lost) {
    close_conn(conn, kCloseLocal);
    t_.upgrades.erase(peer);
    // A connection without client state leaves its index entry to close_conn's
    // closed step; take it out here all the same.
    if (const auto idx = t_.connection_index.find(peer);
        idx != t_.connection_index.end() && idx->second == conn) {
      t_.connection_index.erase(idx);
      queue(ClientEvent::Disconnected{peer});
    }
  }
  if (config_.ip_protect) {
    std::erase_if(t_.upgrades, [&](const auto& kv) { return !has_consent(kv.first, false); });
  }
  next_dial_ = now;
}

// ---- What the node answers on direct paths ----

void Client::sync_direct_answer(const Id32& identity) {
  const auto c = t_.contacts.find(identity);
  if (c == t_.contacts.end()) return;
  const bool open = !config_.ip_protect;
  node_.set_psk_direct(client::contact_key<16>(c->second.secret, "psk-id").array(),
                       DirectAnswer{.lan = open || has_consent(identity, true),
                                    .wan = open || has_consent(identity, false)});
}

void Client::sync_direct_answers() {
  for (const auto& [identity, contact] : t_.contacts) sync_direct_answer(identity);
}

// ---- Protection state ----

std::uint8_t Client::protection(const Id32& identity) const {
  if (!config_.ip_protect) return 4;
  const auto idx = t_.connection_index.find(identity);
  const std::optional<Path> path =
      idx == t_.connection_index.end() ? std::nullopt : node_.conn_path(idx->second);
  if (!path) return has_onion_route(identity) ? 0 : 2;
  if (is_direct(path)) return 3;
  return is_chain_path(*path) ? 0 : 1;
}

// ---- The Mainline gate ----

void Client::step_mainline(std::uint64_t now) {
  if (config_.ip_protect && !node_.my_relay() && ip_mode() != 1 && !mainline_allowed()) {
    mainline_direct_ = false;
    return;
  }
  tick_mainline(now);
}

// ---- What address, relay and protection changes do to the rendezvous slots ----

void Client::slots_publish_now(std::uint64_t now) {
  for (client::MlSlot& s : t_.ml.slots) s.next_publish = now;
}
void Client::slots_relay_changed(std::uint64_t now) {
  for (client::MlSlot& s : t_.ml.slots) {
    s.next_publish = s.next_lookup = now;
    s.base_interval = std::min<std::uint64_t>(s.base_interval, 5'000'000);
    s.peer_time = 0;
  }
}
void Client::slots_all_due(std::uint64_t now) {
  for (client::MlSlot& s : t_.ml.slots) {
    s.next_publish = s.next_lookup = now;
    s.peer_time = 0;
  }
}
// A chained binding's path carries the chain token as its forwarding name on both
// sides (the side with an empty chain binds the same token).
bool Client::is_chain_path(const Path& path) const {
  const auto* relayed = std::get_if<Path::Relayed>(&path.v);
  if (!relayed) return false;
  return std::ranges::any_of(t_.ml.chain_tokens,
                             [&](const auto& kv) { return kv.second == relayed->name; });
}

}  // namespace wxr
