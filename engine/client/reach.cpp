// How this device may be reached: the NAT keep-alive step of the timer pass (how
// long the current network's NAT keeps a mapping through silence, learnt from the
// connections' answered gaps, caps the keep-alive intervals of every live
// connection) and the IP-protection records with their caches.
#include "client/reach.h"

#include <algorithm>
#include <vector>

#include "client/client.h"
#include "client/records.h"
#include "client/store_keys.h"

namespace wxr::client {

namespace k = keys;

namespace {

constexpr std::uint64_t kMinGap = 10'000'000;  // shorter gaps say nothing new
constexpr std::size_t kMaxKeyCache = 4096;
constexpr std::uint8_t kModeUnread = 254;
constexpr std::uint8_t kModeNone = 255;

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

}  // namespace wxr::client
