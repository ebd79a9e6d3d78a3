#include "client/client_api_seams.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "client/client.h"
#include "client/store_keys.h"
#include "keys/crypto.h"

namespace wxr::client {

namespace k = keys;

std::optional<IpMode> parse_ip_mode(std::string_view text) {
  if (text == "off") return IpMode::Off;
  if (text == "unverified") return IpMode::Unverified;
  if (text == "everyone") return IpMode::Everyone;
  return std::nullopt;
}

std::string_view ip_mode_text(IpMode mode) {
  switch (mode) {
    case IpMode::Off:
      return "off";
    case IpMode::Unverified:
      return "unverified";
    case IpMode::Everyone:
      return "everyone";
  }
  return "off";
}

namespace {

// What one client run holds that the client has no field for yet. An entry belongs
// to a run: a client started again (another start-up time) finds a fresh one.
struct RunState {
  std::uint64_t run = 0;  // the client's startup_until() when the entry was made
  std::uint64_t ads = 0;
};

std::mutex runs_m;
std::map<ByteArray<32>, RunState> runs;  // by client identity

// Only the client's own network task touches its entry; the lock guards the map.
RunState& run_of(const Client& c) {
  std::lock_guard lk(runs_m);
  RunState& r = runs[c.id()];
  if (r.run != c.startup_until()) r = RunState{.run = c.startup_until()};
  return r;
}

}  // namespace

bool ip_mode_set(const Client& c) { return c.ip_mode_set(); }

void set_ip_mode(Client& c, std::uint64_t now, IpMode mode) {
  c.set_ip_mode(now, static_cast<std::uint8_t>(mode));
}

IpMode ip_mode(const Client& c) { return static_cast<IpMode>(c.ip_mode()); }

std::string_view protection(const Client& c, const ByteArray<32>& identity) {
  return protection_word(c.protection(identity));
}

bool is_ip_verified(const Client& c, const ByteArray<32>& identity) {
  return c.is_ip_verified(identity);
}

void set_ip_verified(Client& c, std::uint64_t now, const ByteArray<32>& identity, bool on) {
  c.set_ip_verified(now, identity, on);
}

void set_direct_consent(Client& c, std::uint64_t now, const ByteArray<32>& identity, bool nearby,
                        bool grant, bool once) {
  c.set_direct_consent(now, identity, nearby, grant, once);
}

bool has_direct_consent(const Client& c, const ByteArray<32>& identity, bool nearby) {
  return c.has_consent(identity, nearby);
}

void set_mailbox_quota(Client& c, std::uint64_t bytes) {}

void set_onion_relay(Client& c, bool on) {
  c.onion().set_relay_enabled(on);
  const std::uint8_t v[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  (void)c.store().put(k::kOnionRelay, v);
}

bool onion_relay(const Client& c) {
  const auto v = c.store().get(k::kOnionRelay);
  return !(v && v->size() == 1 && (*v)[0] == 0);
}

void announce_ad(Client& c) {
  c.announce_ad();
  ++run_of(c).ads;
}

std::uint64_t ads_announced(const Client& c) { return run_of(c).ads; }

std::optional<SocketAddr> mapped_addr(const Client& c) { return c.mapped_addr(); }
// What the node sends through (set under IP protection), else the adopted relay,
// else the configured one.
std::optional<SocketAddr> relay_addr(const Client& c) {
  if (c.node().my_relay()) return c.node().my_relay();
  return c.relays().pool_relay() ? c.relays().pool_relay() : c.config().relay;
}
std::size_t relay_pool_size(const Client& c) { return c.relays().pool().size(); }
std::optional<std::string> last_punch(const Client& c) { return c.last_punch(); }
std::size_t mainline_nodes(const Client& c) {
  return c.mainline() ? c.mainline()->table().size() : 0;
}

std::vector<std::pair<std::string_view, std::uint64_t>> connect_stages(const Client& c) {
  return c.tables().progress_stages;
}

}  // namespace wxr::client
