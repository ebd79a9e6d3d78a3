#pragma once
// Relays for this device, at the client: the pool of the DHT's relays and the relay
// adopted from it (own devices first), own devices probed as relays, a contact's
// helper relay, and the tick's anchor, relay-need and pool steps. Only Relays
// changes its tables; others read them through tables() and the accessors.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "client/context.h"

namespace wxr::client {

class Relays {
 public:
  using Id32 = ByteArray<32>;

  // None of it is persisted; the helper relay's record is the store's ("helper").
  struct Tables {
    // The relay adopted from the pool and the pool itself (own-device relays first).
    std::optional<SocketAddr> pool_relay;
    std::vector<SocketAddr> pool;
    std::uint64_t next_anchor_save = 0;
    std::uint64_t next_own_probe = 0;
    std::uint64_t next_pool_refresh = 0;
    bool need_relay = false;  // set when a rendezvous slot asks for a relay
  };

  [[nodiscard]] const std::optional<SocketAddr>& pool_relay() const { return t_.pool_relay; }
  [[nodiscard]] const std::vector<SocketAddr>& pool() const { return t_.pool; }

  // Own devices on a live direct path whose address the DHT lists as a relay.
  [[nodiscard]] std::vector<SocketAddr> own_relays(std::uint64_t now) const;
  // Pings the direct, non-local own devices the DHT does not list as relays yet.
  void probe_own_relays(std::uint64_t now);
  // Rebuilds the pool from the DHT's relays (never an own address) and chooses the
  // adopted relay: an own relay first, the current one while it stays, else the
  // first (a random one under IP protection); none for an empty pool. A new choice
  // makes the rendezvous slots publish and look up again.
  void refresh_pool(std::uint64_t now);
  // An own device came online: probe it now and refresh the pool within 2 s.
  void welcome(std::uint64_t now);
  // A rendezvous slot asks for a relay: one is needed, and the pool refresh is due now.
  void want_relay(std::uint64_t now);
  // The bootstrap seeds to avoid leave the pool, and the adopted relay when it is one.
  void avoid(const std::set<SocketAddr>& seeds);

  // The tick's steps: the anchors saved every 60 s (then the seed policy), and
  // steps 10 to 12, the relay need, own-device probes and the pool refresh.
  void tick_anchors(std::uint64_t now);
  void tick_pool(std::uint64_t now);
  [[nodiscard]] bool needed(std::uint64_t now) const;

  // Whether this device itself reached the contact at a: its direct path or "plast/".
  [[nodiscard]] bool reached_at(const Id32& identity, const SocketAddr& a) const;
  // Whether the relay a contact's hello names may become this device's helper relay.
  [[nodiscard]] bool helper_candidate(const Id32& identity,
                                      const std::optional<SocketAddr>& relay) const;
  // Makes the relay this device's helper relay: stored, every contact token bound
  // there, hellos naming it, the mailbox fetch due.
  void adopt_helper(std::uint64_t now, const SocketAddr& relay);
  // Drops an adopted helper relay: "helper" deleted, the configured relay cleared
  // when it is that helper, the contacts' tokens unbound there, hellos sent.
  void clear_helper(std::uint64_t now);

  [[nodiscard]] const Tables& tables() const { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  void send_hellos();

  Context ctx_;
  Tables t_;
};

}  // namespace wxr::client
