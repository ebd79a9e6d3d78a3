#pragma once
// Hole punching (node datagram kind 0x40): plans that send small probes to a peer's
// candidate addresses on a timer (and, for a peer behind a NAT that changes ports,
// to random ports of its IP address and from auxiliary sockets), answer the probes
// they receive and report success or expiry as node events.
//
// Installed on a Node with set_service(kind::kPunch, ...); the owner keeps a pointer
// to start plans and drains poll_aux for the auxiliary sockets. Not thread-safe.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "overlay/node.h"
#include "base/addr.h"

namespace wxr {

namespace punch {
using Id = ByteArray<16>;
inline constexpr std::size_t kLen = 19;
inline constexpr std::uint8_t kProbe = 0;
inline constexpr std::uint8_t kAnswer = 1;
inline constexpr std::uint64_t kLongWindow = 6'000'000;
inline constexpr std::uint32_t kSprayPerStep = 128;
inline constexpr std::uint32_t kAuxEvery = 5;
// Caps on what the owner can make the service hold: plans (the oldest finished one
// makes room), candidates per plan and waiting auxiliary datagrams.
inline constexpr std::size_t kMaxPlans = 256;
// 8 offered addresses, each with 48 predicted ports.
inline constexpr std::size_t kMaxCandidates = 392;
inline constexpr std::size_t kMaxAuxq = 4096;

// The first 16 bytes of hkdf("wxr/v1/punch", secret, empty info).
[[nodiscard]] Id punch_id(const ByteArray<32>& secret);
// 0x01 0x40, the punch id, the flag.
[[nodiscard]] Bytes punch_datagram(const Id& id, std::uint8_t flag);
// The port a random big-endian u16 r aims at: every port from 1,024 to 65,534.
[[nodiscard]] std::uint16_t spray_port(std::uint16_t r);
}  // namespace punch

// What the owner knows of the peer's NAT when it starts a plan.
struct NatDescription {
  std::uint32_t spray_budget = 0;
  std::uint16_t aux_sockets = 0;
  // The address whose random ports are sprayed (its port is not used); none: no spraying.
  std::optional<SocketAddr> peer_ip;
};

struct Punch {
  std::vector<SocketAddr> candidates;
  ByteArray<32> secret{};
  std::uint64_t end = 0;
  std::uint64_t next_step = 0;
  std::uint32_t spray_budget = 0;
  std::uint32_t steps = 0;
  std::uint16_t aux_sockets = 0;
  bool done = false;
  std::optional<SocketAddr> peer_ip;
  std::uint64_t started = 0;
};

// A probe for auxiliary socket number socket (counted from 0).
struct AuxDatagram {
  std::uint16_t socket = 0;
  SocketAddr to;
  Bytes data;
};

class PunchService : public NodeService {
 public:
  using RandomSource = Node::RandomSource;

  // random draws the sprayed ports (the OS source when empty).
  explicit PunchService(RandomSource random = {});

  void handle(Node& node, std::uint64_t now, const SocketAddr& from, ByteView datagram) override;
  void on_timeout(Node& node, std::uint64_t now) override { step_punches(node, now); }
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const override;
  // The most auxiliary sockets over the plans not yet done; 0 when none is active.
  [[nodiscard]] std::uint16_t aux_wanted() const override;

  // Stores a plan under the punch id of secret (replacing one with the same id) and
  // runs its first step at once. Candidates beyond kMaxCandidates are not used.
  void start_punch_plan(Node& node, std::uint64_t now, const ByteArray<32>& secret,
                        std::vector<SocketAddr> candidates, const NatDescription& nat);
  // One step of every plan not done; pushes PunchFailed for the plans that ran out.
  void step_punches(Node& node, std::uint64_t now);

  // The next datagram for an auxiliary socket, oldest first.
  [[nodiscard]] std::optional<AuxDatagram> poll_aux();
  [[nodiscard]] std::size_t auxq_size() const { return auxq_.size(); }
  [[nodiscard]] const Punch* plan(const punch::Id& id) const;
  [[nodiscard]] std::size_t plan_count() const { return plans_.size(); }

 private:
  void step(Node& node, std::uint64_t now, const punch::Id& id, Punch& p);
  void make_room();
  void queue_aux(std::uint16_t socket, const SocketAddr& to, const Bytes& data);

  RandomSource random_;
  std::map<punch::Id, Punch> plans_;
  std::deque<AuxDatagram> auxq_;
};

}  // namespace wxr
