#pragma once
// Sphinx cells: fixed 1,200-byte onion cells whose header tells each hop only its
// own routing block and whose payload every hop re-encrypts with Lioness.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "overlay/onion_error.h"
#include "overlay/onion_replay.h"
#include "overlay/onion_rng.h"

namespace wxr::onion {

inline constexpr std::size_t kCellLen = 1200;
inline constexpr std::size_t kAlphaLen = 32;
inline constexpr std::size_t kBetaLen = 256;
inline constexpr std::size_t kGammaLen = 16;
inline constexpr std::size_t kHeaderLen = kAlphaLen + kBetaLen + kGammaLen;  // 304
inline constexpr std::size_t kPayloadLen = kCellLen - kHeaderLen;            // 896
inline constexpr std::size_t kZeroPrefixLen = 16;
inline constexpr std::size_t kMessageLen = kPayloadLen - kZeroPrefixLen;  // 880
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kMaxHops = 4;
inline constexpr std::size_t kHopKeysLen = 208;

using NodeId = ByteArray<32>;
using ReplyId = ByteArray<16>;

// One hop of a route: the id the previous hop names, its onion public key, and
// how long (ms) it holds the cell.
struct Hop {
  NodeId node_id{};
  ByteArray<32> public_key{};
  std::uint32_t delay_ms = 0;
};

// What the last hop does with the cell. Byte form: 0 deliver, 1 reply + 16-byte
// id, 2 drop.
struct FinalHop {
  struct Deliver {};
  struct Reply {
    ReplyId id{};
  };
  struct Drop {};
  std::variant<Deliver, Reply, Drop> value;

  [[nodiscard]] Bytes encode() const;
  // Malformed for an unknown kind, a short reply id or trailing bytes.
  [[nodiscard]] static std::expected<FinalHop, OnionError> decode(ByteView bytes);
};

// alpha (32), beta (256), gamma (16), kept together as they travel.
struct SphinxHeader {
  ByteArray<kHeaderLen> bytes{};

  [[nodiscard]] ByteView alpha() const { return ByteView(bytes).first(kAlphaLen); }
  [[nodiscard]] ByteView beta() const { return ByteView(bytes).subspan(kAlphaLen, kBetaLen); }
  [[nodiscard]] ByteView gamma() const {
    return ByteView(bytes).subspan(kAlphaLen + kBetaLen, kGammaLen);
  }
};

// The keys one hop derives from its shared secret (208 bytes in this order).
struct HopKeys {
  Secret<128> pi;   // Lioness key of the payload
  Secret<32> rho;   // key stream of beta
  Secret<32> mu;    // MAC key of gamma
  ReplayTag tag{};  // replay tag of the cell at this hop
};

struct BuiltHeader {
  SphinxHeader header;
  std::vector<HopKeys> keys;  // route order
};

// The result of processing a cell at one hop.
struct Processed {
  struct Relay {
    NodeId next{};
    std::uint32_t delay_ms = 0;
    Bytes cell;  // 1,200 bytes for the next hop
  };
  struct Deliver {
    ByteArray<kMessageLen> message{};
  };
  struct Reply {
    ReplyId id{};
    ByteArray<kPayloadLen> payload{};  // this hop's layer removed
  };
  struct Drop {};
  std::variant<Relay, Deliver, Reply, Drop> value;
};

namespace sphinx {

// HKDF of the shared secret into rho, mu, pi and the tag.
[[nodiscard]] HopKeys sphinx_hop_keys(const Secret<32>& shared);
// BLAKE3 key derivation over alpha || shared: the factor that blinds alpha.
[[nodiscard]] Secret<32> sphinx_blind(ByteView alpha, const Secret<32>& shared);

// Builds the header for 1 to 4 hops (Malformed otherwise) and the keys of every
// hop; BadPoint when a shared secret is all zero. All intermediates are wiped.
[[nodiscard]] std::expected<BuiltHeader, OnionError> sphinx_build_header(std::span<const Hop> hops,
                                                                         const FinalHop& final_hop,
                                                                         Rng& rng);

// A 1,200-byte cell for hops[0] carrying message (at most 880 bytes). Errors in
// order of checking: TooLong, Malformed (Reply descriptor; hop count), BadPoint.
[[nodiscard]] std::expected<Bytes, OnionError> create_cell(std::span<const Hop> hops,
                                                           const FinalHop& final_hop,
                                                           ByteView message, Rng& rng);

// Removes this hop's layer. Malformed (length, routing type), BadPoint, BadMac,
// Replay, BadPayload. The cache gains the tag once the MAC has matched, whatever
// follows. Shared secret and keys are wiped before returning.
[[nodiscard]] std::expected<Processed, OnionError> process(const Secret<32>& node_secret,
                                                           ByteView cell, ReplayCache& cache);

}  // namespace sphinx
}  // namespace wxr::onion
