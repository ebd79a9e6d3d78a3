#pragma once

// Relay advertisements: which of an engine's online contacts offer relaying, and their links.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/wire.h"
#include "overlay/onion_sphinx.h"

namespace wxr::onion {

inline constexpr std::uint8_t kAdVersion = 1;
inline constexpr std::size_t kAdMaxLinks = 32;
inline constexpr std::size_t kAdMaxNeighbours = 16;
inline constexpr std::size_t kAdMinLen = 35;

struct Link {
  std::vector<NodeId> neighbours;
  NodeId node{};
  ByteArray<32> key{};
};

struct Ad {
  std::vector<Link> links;
  ByteArray<32> onion_key{};
  bool relay = false;

  // More than 32 links or 16 neighbours are cut to the first ones.
  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static wire::Result<Ad> decode(ByteView bytes);
};

namespace wire_keys {
// A given count of 32-byte keys.
[[nodiscard]] wire::Result<std::vector<ByteArray<32>>> read_key_list(wire::Reader& r,
                                                                    std::size_t count);
}  // namespace wire_keys

}  // namespace wxr::onion
