#pragma once
// The passive side of the Mainline DHT node: limits of the answers it gives to
// other nodes and of what it stores for them. The handlers live inside Mainline
// (overlay/mainline.h).
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace wxr::mainline {

// An answer may be this many times the size of its query; toward an address that
// never answered this node, no answer is ever longer...
inline constexpr std::size_t kBudgetFactor = 3;
// ...or this many when this node queried the querier within kAskedWindow and it
// answered from that address.
inline constexpr std::size_t kBudgetFactorAsked = 8;
inline constexpr std::uint64_t kAskedWindow = 1'800'000'000;
// Bytes kept free for the rest of an answer besides "nodes".
inline constexpr std::size_t kAnswerReserve = 120;
// Size counted for an item in a get answer: its value length plus this.
inline constexpr std::size_t kItemOverhead = 140;
// "values" per get_peers answer: plain and recently asked caps; the budget bound
// is (budget - kValuesBase) / 8.
inline constexpr std::size_t kValuesCap = 2;
inline constexpr std::size_t kValuesCapAsked = 50;
inline constexpr std::size_t kValuesBase = 160;
inline constexpr std::uint64_t kPeerLifetime = 1'800'000'000;
inline constexpr std::size_t kMaxPeersPerHash = 64;
inline constexpr std::size_t kMaxInfoHashes = 256;
inline constexpr std::size_t kMaxItems = 512;
inline constexpr std::uint64_t kPingSpacing = 600'000'000;
inline constexpr std::size_t kMaxPingedAt = 1024;

// The leading whole 26-byte entries of a packed nodes string that fit an answer
// of the given budget besides extra bytes and the reserve; empty when even the
// reserve does not fit.
[[nodiscard]] Bytes fit_nodes(ByteView nodes, std::size_t budget, std::size_t extra);

}  // namespace wxr::mainline
