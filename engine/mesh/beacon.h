#pragma once
// Discovery beacons "WXB2": the sender's mesh port in the clear, then 8, 32 or 160
// shuffled entries. An entry is a tag that only one contact can compute, with the
// sender's engine UDP port masked so that only that contact can read it; decoys pad
// the rest, so a beacon's length tells only a coarse range of how many it seeks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::mesh {

namespace beacon {

inline constexpr std::uint16_t kPort = 47801;
inline constexpr std::size_t kHeader = 15;
inline constexpr std::size_t kEntry = 8;
inline constexpr std::size_t kMaxKeys = 160;
inline constexpr std::uint64_t kWindowStepMs = 3'000;

struct Entry {
  ByteArray<6> tag{};
  ByteArray<2> masked_port{};
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Beacon {
  ByteArray<8> nonce{};
  std::uint16_t port = 0;      // the sender's mesh TCP port
  std::vector<Entry> entries;  // wire order, at most 160
};

struct Match {
  std::size_t index = 0;   // into the key list given to recognise
  std::uint16_t port = 0;  // the sender's engine UDP port
  friend bool operator==(const Match&, const Match&) = default;
};

// The key of the beacons that `sender_id` sends to the contact it shares
// `nearby_secret` with: the sender passes its own id, the receiver the contact's,
// so the two directions of one contact use different keys.
[[nodiscard]] Secret<32> key(const Secret<32>& nearby_secret, const ByteArray<32>& sender_id);

// The window start of a beacon built at `now_ms`: 160 key positions every 3,000 ms,
// so with more than 160 contacts every contact takes its turn.
[[nodiscard]] constexpr std::uint64_t window(std::uint64_t now_ms) {
  return kMaxKeys * (now_ms / kWindowStepMs);
}

// A beacon with a fresh nonce carrying the tags of up to 160 keys, keys[(i + W) mod
// keys.size()] for i from 0, padded with random decoys to 8, 32 or 160 entries and
// shuffled: 79, 271 or 1,295 bytes. Draws from the OS random source.
[[nodiscard]] Bytes build(std::uint16_t engine_port, std::uint16_t mesh_port,
                          std::span<const Secret<32>> keys, std::uint64_t window_start);

// Nothing for another magic, fewer than 15 bytes or fewer entries than the count
// byte says (capped at 160). Bytes after the last entry read are ignored.
[[nodiscard]] std::optional<Beacon> parse(ByteView bytes);

// For each key in order, the first entry carrying its tag and the unmasked port;
// keys without an entry add nothing.
[[nodiscard]] std::vector<Match> recognise(const Beacon& b, std::span<const Secret<32>> keys);

}  // namespace beacon

// Keyed hash under a beacon key of "wxr-mesh/v1/beacon" and the nonce; entries use
// bytes 0..7.
[[nodiscard]] ByteArray<32> beacon_tag(const Secret<32>& key, const ByteArray<8>& nonce);

}  // namespace wxr::mesh
