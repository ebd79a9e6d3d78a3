#pragma once
// Single-use reply blocks: a Sphinx header for a route back to its creator, given
// to a recipient so it can answer without learning where the creator is.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "overlay/onion_error.h"
#include "overlay/onion_rng.h"
#include "overlay/onion_sphinx.h"

namespace wxr::onion {

inline constexpr std::size_t kSurbLen = 32 + 32 + kHeaderLen;  // 368

// What the recipient holds. Not copyable (the payload key); use clone().
struct Surb {
  NodeId first_hop{};
  Secret<32> payload_key;
  SphinxHeader header;

  [[nodiscard]] Surb clone() const { return Surb{first_hop, payload_key.clone(), header}; }

  // A 1,200-byte cell carrying reply (at most 880 bytes, else TooLong) for the
  // block's first hop, whose node id comes back with it.
  [[nodiscard]] std::expected<std::pair<NodeId, Bytes>, OnionError> wrap(ByteView reply,
                                                                         Rng& rng) const;

  // The 368-byte form carried inside sealed messages: first hop, header, payload key.
  void encode_into(std::span<std::uint8_t, kSurbLen> out) const;
  // Malformed unless exactly 368 bytes.
  [[nodiscard]] static std::expected<Surb, OnionError> decode(ByteView bytes);
};

// What the creator keeps to read the reply.
struct SurbSecret {
  std::vector<Secret<128>> pis;  // Lioness keys of the route, the creator's own last
  ReplyId id{};
  Secret<32> payload_key;

  // The 880-byte reply area of a reply payload whose last layer (the creator's
  // own) process has removed. Malformed unless 896 bytes; BadPayload when the zero
  // prefix does not come back.
  [[nodiscard]] std::expected<ByteArray<kMessageLen>, OnionError> open(ByteView payload) const;
};

struct SurbPair {
  Surb surb;
  SurbSecret secret;
};

// The creator's outstanding reply secrets by id. Unbounded here; its owner bounds it.
class SurbStore {
 public:
  // Stores the secret under its id, replacing any earlier one.
  void insert(SurbSecret secret);
  // Removes the secret under id and opens payload with it; UnknownSurb when none.
  // The secret is gone whatever the outcome.
  [[nodiscard]] std::expected<ByteArray<kMessageLen>, OnionError> open(const ReplyId& id,
                                                                       ByteView payload);
  void remove(const ReplyId& id);
  [[nodiscard]] bool contains(const ReplyId& id) const { return secrets_.contains(id); }
  [[nodiscard]] std::size_t size() const { return secrets_.size(); }

 private:
  std::unordered_map<ReplyId, SurbSecret, ReplayTagHash> secrets_;
};

namespace surb {

// A reply block over hops (travel order, the creator's own node last; 1 to 4).
// Errors: those of sphinx_build_header.
[[nodiscard]] std::expected<SurbPair, OnionError> create(std::span<const Hop> hops, Rng& rng);

}  // namespace surb
}  // namespace wxr::onion
