#pragma once
// The engine's offline-mode state, as far as the inbound link filter reads it, and
// the filter itself: while the inbound restriction is on, the mesh node admits a
// connection only from an address recognised in a beacon within the last 30 s, and
// a loopback connection only as often as a local bridge was announced.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/addr.h"
#include "mesh/node.h"

namespace wxr::mesh {

// A value with a mutex of its own.
template <class T>
struct Guarded {
  mutable std::mutex m;
  T value{};
};

// Loopback links still admitted while the inbound restriction is on.
struct BridgeExpect {
  bool armed = false;
  std::uint32_t remaining = 0;  // connections still admitted
  std::uint64_t until = 0;      // mesh milliseconds, the last admitting moment
};

// Contact id (64 lowercase hex digits) -> (socket address text, mesh ms last seen).
using SeenPeers = std::map<std::string, std::pair<std::string, std::uint64_t>>;

struct Offline {
  // The client's IP-protection flag as of the last key refresh.
  std::atomic<bool> restrict_inbound{false};
  Guarded<SeenPeers> seen_peers;
  Guarded<BridgeExpect> bridge_expect;
};

// How long a recognised peer's address admits inbound links.
inline constexpr std::uint64_t kSeenWindowMs = 30'000;

// The filter's decision for one remote IP address (the port is not read) at mesh
// time `now`: true admits. An IPv4-mapped address counts as its IPv4 address. Uses
// up one connection of an armed bridge expectation when it admits a loopback
// address under the restriction. Takes the seen_peers or the bridge_expect mutex,
// never both; safe from any thread.
[[nodiscard]] bool admit_inbound(Offline& offline, const SocketAddr& ip, std::uint64_t now);

// The filter given to MeshNode::start: admit_inbound at the mesh clock's now. Holds
// the state shared.
[[nodiscard]] AcceptFilter offline_accept_filter(std::shared_ptr<Offline> offline);

}  // namespace wxr::mesh
