#pragma once
// NAT keep-alive estimate: learns, per network, how long a NAT keeps a UDP mapping
// through silence, and turns that into the keep-alive interval for connections.
// All times and durations are engine microseconds. Not thread-safe: one owner.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/addr.h"
#include "base/time_units.h"

namespace wxr {

namespace natka {
inline constexpr std::uint64_t kFloor = 15 * kSecond;    // with a loss on record
inline constexpr std::uint64_t kDefault = 25 * kSecond;  // nothing known; floor otherwise
inline constexpr std::uint64_t kCeiling = 240 * kSecond;
inline constexpr std::uint64_t kForgetLoss = 86'400 * kSecond;  // a loss counts for 24 h
}  // namespace natka

// What is known of one network's NAT. The empty estimate knows nothing.
struct Est {
  std::optional<std::uint64_t> failed;  // shortest silence after which the mapping was lost
  std::uint64_t good = 0;               // longest silence it is known to survive; 0: unknown
  std::uint64_t last_failure = 0;       // engine time of the last loss

  // The keep-alive interval this estimate allows, 15 s to 240 s: with a loss F, the
  // larger of min(good, F - 1 s) and 4F/5; without one, 3/2 of good but at least
  // 25 s (25 s when good is unknown).
  [[nodiscard]] std::uint64_t interval() const;

  friend bool operator==(const Est&, const Est&) = default;
};

class NatKa {
 public:
  // Makes `name` the current network (its earlier estimate, if any, applies again)
  // and forgets the last public address.
  void set_network(std::string name);
  [[nodiscard]] const std::string& network() const { return network_; }

  // Records the public address seen from outside. The same IP (and family) as the
  // last one with another port means the NAT dropped the mapping during `silence`.
  // Nothing happens without an address.
  void observe_public(const std::optional<SocketAddr>& address, std::uint64_t silence,
                      std::uint64_t now);
  // Records a loss of the mapping after `silence`: failed becomes the shortest such
  // silence, and a good value at least as long drops to 4/5 of the silence.
  void failure(std::uint64_t silence, std::uint64_t now);
  // The current network's keep-alive interval; a loss more than 24 h old is
  // forgotten first (good and last failure stay).
  [[nodiscard]] std::uint64_t interval(std::uint64_t now);

  // A copy of the current network's estimate, or the empty one; creates nothing.
  [[nodiscard]] Est current() const;
  // The current network's estimate, created empty on first use.
  Est& est_mut() { return estimates_[network_]; }

 private:
  std::string network_;
  std::optional<SocketAddr> last_public_;
  std::unordered_map<std::string, Est> estimates_;
};

}  // namespace wxr
