#pragma once
// What a call member reports about its device and network, and the two numbers the
// planner draws from it: capacity (children it can feed) and score (its rank as a
// forwarder). Pure functions; the factor order is fixed so that every member ranks
// the others identically, ties included.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace wxr::calls::plan {
struct PlanOptions;
}

namespace wxr::calls::score {

// The member's NAT kind. Only an open or cone NAT can take children.
struct Nat {
  enum Value : std::uint8_t { Open = 0, Cone = 1, Symmetric = 2 };
  constexpr Nat(Value v = Symmetric) : value(v) {}  // NOLINT: a Nat is its value

  // Exactly "open" or "cone" byte for byte; any other text is Symmetric.
  [[nodiscard]] static Nat parse(std::string_view text);

  friend constexpr bool operator==(Nat a, Nat b) { return a.value == b.value; }
  Value value;
};

struct NodeMetrics {
  std::optional<std::pair<double, double>> coord;  // network coordinates
  double upload_kbps = 0;                          // "uploadKbps"
  double download_kbps = 0;                        // "downloadKbps"
  double battery = 0;                              // charge, 1 = full
  double cpu_free = 0;                             // "cpuFree": free processor share
  double rtt_ms = 0;                               // "rttMs"
  bool charging = false;
  bool desktop = false;
  bool metered = false;    // on a metered network
  bool relay_off = false;  // "relayOff": refuses to forward
  Nat nat = Nat::Symmetric;

  // The record in v: a number key takes any finite JSON number (strings never
  // count), a flag only true or false, "coord" an array whose first two elements
  // are finite numbers, "nat" a string through Nat::parse. Anything else, and a v
  // that is not an object, leaves the defaults above. Values are not clamped.
  [[nodiscard]] static NodeMetrics from_json(const nlohmann::json& v);

  // What planning assumes for a member that reported nothing: symmetric NAT, so
  // capacity 0 and score 0.
  [[nodiscard]] static NodeMetrics fallback();

  friend bool operator==(const NodeMetrics&, const NodeMetrics&) = default;
};

// Children the member may feed, 0 or more: 0 when metered, relaying off, behind a
// symmetric NAT, on battery below 0.25 or with less than 0.25 of its processor free;
// otherwise the smaller of the bandwidth limit and the fan-out limit. A whole number
// unless fanoutCap is a fraction below 1.
[[nodiscard]] double capacity(const NodeMetrics& m, const plan::PlanOptions& o);

// The member's merit as a forwarder: 0 when its capacity is 0, otherwise the
// capacity discounted for a cone NAT, battery and round-trip time, raised for free
// processor share and a desktop.
[[nodiscard]] double score(const NodeMetrics& m, const plan::PlanOptions& o);

}  // namespace wxr::calls::score
