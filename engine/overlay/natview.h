#pragma once
// How our NAT behaves, worked out from the addresses at which DHT nodes saw us:
// one public address for every destination, or (a symmetric NAT) a fresh port per
// destination with the step at which the NAT hands them out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "overlay/dht_store.h"
#include "base/addr.h"

namespace wxr::natview {

// The DHT's port-less address; here always in canonical form (IPv4-mapped taken
// as IPv4).
using IpAddr = dht::IpAddr;

// One answer: the node that answered and our address as it saw us.
struct Observation {
  SocketAddr observer;
  SocketAddr observed;
};

inline constexpr std::size_t kMaxPorts = 8;

struct NatView {
  // Symmetric NAT only: the last kMaxPorts ports seen for `ip`, oldest first.
  std::vector<std::uint16_t> ports;
  // The address seen most often, when seen at least twice; none for a symmetric NAT.
  // (The word `public` itself is reserved in C++.)
  std::optional<SocketAddr> public_addr;
  // Symmetric NAT only: the port step of sequential allocation, 0 for random.
  std::int32_t delta = 0;
  // More than one distinct port was seen for the latest IP.
  bool symmetric = false;
  // Copied from the caller: an unsolicited request has reached us.
  bool inbound = false;
  // Symmetric NAT only: the IP of the latest observation.
  std::optional<IpAddr> ip;

  // obs oldest first. Observed addresses are compared by IP and port only (IPv4-
  // mapped taken as IPv4, flow label and scope ignored); public_addr comes back in
  // that plain form. Among addresses tied for the most sightings the one seen last
  // wins. Pure; any list, however long or odd, gives a view.
  [[nodiscard]] static NatView from_observations(std::span<const Observation> obs, bool inbound);

  friend bool operator==(const NatView&, const NatView&) = default;
};

// The step of a NAT's port allocation over the ports p (any order, repeats
// allowed): 1 when every gap between neighbouring distinct ports is at most 64,
// else the smallest gap of 1..16 when at least two thirds of the gaps are that
// small, else 0. Fewer than two distinct ports: 0.
[[nodiscard]] std::int32_t sequential_delta(std::span<const std::uint16_t> p);

// The owner's list of observations, bounded: answers come from arbitrary peers.
// Each observer IP holds at most one entry (its latest claim, moved to the end), so
// one host, whatever ports it answers from, counts once towards a public address;
// beyond kMaxObservations the oldest entry goes.
class Observations {
 public:
  static constexpr std::size_t kMaxObservations = 32;

  void add(const SocketAddr& observer, const SocketAddr& observed);
  void clear() { list_.clear(); }
  [[nodiscard]] std::span<const Observation> list() const { return list_; }
  [[nodiscard]] NatView view(bool inbound) const {
    return NatView::from_observations(list_, inbound);
  }

 private:
  std::vector<Observation> list_;  // oldest first
};

}  // namespace wxr::natview
