#pragma once
// The active side of the Mainline DHT node: iterative lookups toward a 20-byte
// target (bootstrap with find_node, BEP 44 get, and put: a get lookup that collects
// tokens, then put queries to the closest nodes that gave one), and the results
// they report. The operations live inside Mainline (overlay/mainline.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "overlay/mainline_msg.h"

namespace wxr::mainline {

using OpId = std::uint64_t;

// Id equality for the hot linear scans of the routing table, in three word loads
// rather than a call to memcmp.
[[nodiscard]] inline bool same_id(const NodeId& a, const NodeId& b) {
  std::uint64_t a0, a1, b0, b1;
  std::uint32_t a2, b2;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b1, b.data() + 8, 8);
  std::memcpy(&a2, a.data() + 16, 4);
  std::memcpy(&b2, b.data() + 16, 4);
  return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
}

// Candidates taken from the routing table when an operation starts.
inline constexpr std::size_t kStartCands = 16;
// Bootstrap addresses join the start when it found at most this many.
inline constexpr std::size_t kBootWhenAtMost = 7;
// Nodes from responses join an operation only while it holds fewer.
inline constexpr std::size_t kMaxCands = 128;
inline constexpr std::size_t kMaxInFlight = 8;
// Candidates examined per step (the closest that have not failed).
inline constexpr std::size_t kExamine = 16;
// The closest set of the stop rule.
inline constexpr std::size_t kClosestSet = 8;
// Answers since the best item was found, not replacing it, that end a get.
inline constexpr std::uint8_t kConfirmations = 2;
inline constexpr std::size_t kPutTargets = 8;
inline constexpr std::uint64_t kOpDeadline = 12'000'000;
inline constexpr std::uint64_t kPutPhase = 2'000'000;

// One candidate node of an operation.
struct Cand {
  enum class State : std::uint8_t { New = 0, Asked = 1, Answered = 2, Failed = 3 };
  std::optional<Bytes> token;  // "token" of its latest response
  SocketAddr addr;
  // Its node id; a bootstrap address starts as the complement of the target (the
  // farthest possible id) until it answers with its own.
  NodeId id{};
  State state = State::New;
};

// One running operation.
struct Op {
  Bytes salt;  // empty for a bootstrap
  std::vector<Cand> cands;
  std::optional<Item> found;     // best item received so far
  std::optional<Item> put_item;  // a put only
  std::uint64_t successes = 0;   // positive answers to the put queries
  std::uint64_t deadline = 0;    // end of the current phase
  NodeId target_id{};
  bool is_get = false;  // get queries (get and put) rather than find_node (bootstrap)
  PublicKey key{};
  std::uint8_t confirmations = 0;  // saturating
  bool phase2 = false;             // the put queries have been sent
  // A put of the value and seq already stored here: a node answering 302 (its seq
  // is not lower) still holds it.
  bool republish = false;
};

// A result for the owner. A bootstrap reports none.
struct Event {
  // A get finished: the newest valid item found, or none.
  struct Got {
    std::optional<Item> item;
    OpId op = 0;
  };
  // A put finished: how many nodes accepted the item.
  struct PutDone {
    OpId op = 0;
    std::uint64_t successes = 0;
  };
  std::variant<Got, PutDone> v;
};

}  // namespace wxr::mainline
