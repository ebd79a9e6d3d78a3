// How this device may be reached: the NAT keep-alive step of the timer pass (how
// long the current network's NAT keeps a mapping through silence, learnt from the
// connections' answered gaps, caps the keep-alive intervals of every live
// connection), the IP-protection records with their caches, and the rules of IP
// protection over them.
#include "client/reach.h"

#include <algorithm>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/derive.h"
#include "client/records.h"
#include "client/store_keys.h"

namespace wxr::client {

namespace k = keys;

namespace {

constexpr std::uint64_t kMinGap = 10'000'000;  // shorter gaps say nothing new
constexpr std::size_t kMaxKeyCache = 4096;
constexpr std::uint8_t kModeUnread = 254;
constexpr std::uint8_t kModeNone = 255;

bool is_direct(const std::optional<Path>& p) {
  return p && std::holds_alternative<Path::Direct>(p->v);
}

}  // namespace

// ---- NAT keep-alive ----

void Reach::natka_tick(std::uint64_t now) {
  Client& c = ctx_.client();
  std::vector<Conn*> live;
  std::uint64_t gap = 0, interval = 0;
  for (const auto& [peer, id] : c.tables().connection_index) {
    ConnEntry* e = ctx_.node().conn_ref(id);
    if (!e) continue;
    gap = std::max(gap, e->conn.longest_quiet_gap());
    e->conn.clear_quiet_gap();
    interval = std::max(interval, e->conn.keepalive_interval());
    live.push_back(&e->conn);
  }
  if (gap >= kMinGap) {
    Est& est = t_.natka.est_mut();
    if (gap > est.good && (!est.failed || gap < *est.failed)) {
      est.good = std::min(gap, natka::kCeiling);
    }
  }
  t_.natka.observe_public(c.public_addr(), interval, now);
  const std::uint64_t safe = t_.natka.interval(now);
  for (Conn* conn : live) {
    const std::uint64_t ceiling = std::max(conn->settings().keepalive_min, safe);
    conn->set_keepalive_ceiling(ceiling);
    conn->set_keepalive_interval(std::min(conn->keepalive_interval(), ceiling));
  }
}

// ---- Mode ----

std::uint8_t Reach::ip_mode() const {
  if (t_.ip_mode_cache == kModeUnread) {
    const std::optional<Bytes> v = ctx_.store().get(k::kIpMode);
    if (!v) {
      t_.ip_mode_cache = kModeNone;
    } else {
      t_.ip_mode_cache = v->size() == 1 && ((*v)[0] == 1 || (*v)[0] == 2) ? (*v)[0] : 0;
    }
  }
  if (t_.ip_mode_cache != kModeNone) return t_.ip_mode_cache;
  return ctx_.config().ip_protect ? 2 : 0;
}

bool Reach::ip_mode_set() const {
  return has_record(ctx_.store(), k::kIpMode) || has_record(ctx_.store(), k::kIpMax);
}

// ---- Consent ----

bool Reach::has_consent(const Id32& identity, bool near) const {
  if (ctx_.client().is_own_device(identity)) return true;
  if (t_.session_consents.contains({identity, near})) return true;
  if (key_exists(k::key(near ? k::kIpNear : k::kIpOk, identity))) return true;
  return ip_mode() == 1 && is_ip_verified(identity);
}

bool Reach::is_ip_verified(const Id32& identity) const {
  return key_exists(k::key(k::kIpVerified, identity));
}

// ---- Store access ----

void Reach::put(std::string_view key, ByteView value) {
  (void)ctx_.store().put(key, value);
  t_.key_cache.erase(std::string(key));
  if (key == k::kIpMode) t_.ip_mode_cache = kModeUnread;
}

void Reach::del(std::string_view key) {
  (void)ctx_.store().del(key);
  t_.key_cache.erase(std::string(key));
  if (key == k::kIpMode) t_.ip_mode_cache = kModeUnread;
}

bool Reach::key_exists(std::string_view key) const {
  if (const auto it = t_.key_cache.find(key); it != t_.key_cache.end()) return it->second;
  const bool exists = ctx_.store().get(key).has_value();
  if (t_.key_cache.size() >= kMaxKeyCache) t_.key_cache.clear();
  t_.key_cache.emplace(std::string(key), exists);
  return exists;
}

// ---- Mode and flag ----

void Reach::set_ip_mode(std::uint64_t now, std::uint8_t mode) {
  const std::uint8_t v[] = {mode};
  put(k::kIpMode, v);
  set_ip_protect(now, mode != 0);
  enforce_protection(now);
}

void Reach::set_ip_protect(std::uint64_t now, bool on) {
  Client& c = ctx_.client();
  c.set_protect_switch(on);
  const std::uint8_t flag[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  put(k::kIpMax, flag);
  sync_direct_answers();
  if (on) {
    enforce_protection(now);
    c.set_mapped(now, std::nullopt);
  }
  c.protection_changed(now);
}

bool Reach::stun_allowed() const { return !ctx_.config().ip_protect || mainline_allowed(); }

bool Reach::mainline_allowed() const {
  if (!ctx_.config().ip_protect) return false;
  return ip_mode() == 1 || any_slot_consent();
}

bool Reach::any_slot_consent() const {
  const std::vector<Id32> contacts = ctx_.client().slot_contacts();
  return std::any_of(contacts.begin(), contacts.end(),
                     [&](const Id32& c) { return has_consent(c, false); });
}

// ---- Granting and withdrawing ----

bool Reach::consent_for_addr(const Id32& identity, const SocketAddr& a) const {
  return !ctx_.config().ip_protect || has_consent(identity, is_local_ip(a));
}

void Reach::set_direct_consent(std::uint64_t now, const Id32& identity, bool near, bool grant,
                               bool session_only) {
  Client& c = ctx_.client();
  const std::string key = k::key(near ? k::kIpNear : k::kIpOk, identity);
  if (grant) {
    if (session_only) {
      grant_session(identity, near);
    } else {
      const std::uint8_t one[] = {1};
      put(key, one);
    }
    c.consent_granted(now, identity, near);
  } else {
    withdraw_session(identity, near);
    del(key);
    enforce_protection(now);
  }
  sync_direct_answer(identity);
  c.send_contact_check(identity);
  c.net().wake_request = true;
}

void Reach::set_ip_verified(std::uint64_t now, const Id32& identity, bool on) {
  Client& c = ctx_.client();
  const std::string key = k::key(k::kIpVerified, identity);
  if (on) {
    const std::uint8_t one[] = {1};
    put(key, one);
  } else {
    del(key);
  }
  sync_direct_answer(identity);
  if (ip_mode() != 1) return;
  if (on) {
    c.consent_granted(now, identity, false);
  } else {
    enforce_protection(now);
  }
  c.send_contact_check(identity);
  c.net().wake_request = true;
}

// ---- Enforcing ----

void Reach::enforce_protection(std::uint64_t now) {
  Client& c = ctx_.client();
  std::vector<std::pair<Id32, std::uint64_t>> lost;
  for (const auto& [peer, conn] : c.tables().connection_index) {
    const std::optional<Path> path = ctx_.node().conn_path(conn);
    if (is_direct(path) && !consent_for_addr(peer, std::get<Path::Direct>(path->v).addr)) {
      lost.emplace_back(peer, conn);
    }
  }
  c.close_unconsented(now, lost);
}

// ---- What the node answers on direct paths ----

void Reach::sync_direct_answer(const Id32& identity) {
  const Contact* c = ctx_.client().find_contact(identity);
  if (!c) return;
  const bool open = !ctx_.config().ip_protect;
  ctx_.node().set_psk_direct(contact_key<16>(c->secret, "psk-id").array(),
                             DirectAnswer{.lan = open || has_consent(identity, true),
                                          .wan = open || has_consent(identity, false)});
}

void Reach::sync_direct_answers() {
  for (const auto& [identity, contact] : ctx_.client().contacts()) sync_direct_answer(identity);
}

// ---- Protection state ----

std::uint8_t Reach::protection(const Id32& identity) const {
  if (!ctx_.config().ip_protect) return 4;
  const Client& c = ctx_.client();
  const auto idx = c.tables().connection_index.find(identity);
  const std::optional<Path> path =
      idx == c.tables().connection_index.end() ? std::nullopt : ctx_.node().conn_path(idx->second);
  if (!path) return c.has_onion_route(identity) ? 0 : 2;
  if (is_direct(path)) return 3;
  return c.is_chain_path(*path) ? 0 : 1;
}

}  // namespace wxr::client
