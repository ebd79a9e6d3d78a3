#include "mesh/beacon.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/wire.h"
#include "keys/blake3.h"
#include "mesh/lib.h"

namespace wxr::mesh {

namespace {

constexpr std::string_view kMagic = "WXB2";
constexpr std::string_view kTagLabel = "wxr-mesh/v1/beacon";
constexpr std::array<std::size_t, 3> kBuckets = {8, 32, 160};

std::size_t bucket_for(std::size_t n) {
  for (std::size_t b : kBuckets) {
    if (b >= n) return b;
  }
  return kBuckets.back();
}

using RawEntry = ByteArray<beacon::kEntry>;

RawEntry entry_for(const Secret<32>& key, const ByteArray<8>& nonce, std::uint16_t engine_port) {
  const ByteArray<32> t = beacon_tag(key, nonce);
  RawEntry e;
  std::copy(t.begin(), t.begin() + 6, e.begin());
  e[6] = static_cast<std::uint8_t>(t[6] ^ (engine_port >> 8));
  e[7] = static_cast<std::uint8_t>(t[7] ^ (engine_port & 0xFF));
  return e;
}

// The first 6 bytes of a tag as a number.
template <std::size_t N>
std::uint64_t tag48(const ByteArray<N>& t) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 6; ++i) v = v << 8 | t[i];
  return v;
}

}  // namespace

ByteArray<32> beacon_tag(const Secret<32>& key, const ByteArray<8>& nonce) {
  ByteArray<kTagLabel.size() + 8> in;
  std::copy(kTagLabel.begin(), kTagLabel.end(), in.begin());
  std::copy(nonce.begin(), nonce.end(), in.begin() + kTagLabel.size());
  return blake3::keyed_hash(key, in);
}

namespace beacon {

Secret<32> key(const Secret<32>& nearby_secret, const ByteArray<32>& sender_id) {
  return Secret<32>(blake3::keyed_hash(nearby_secret, sender_id));
}

Bytes build(std::uint16_t engine_port, std::uint16_t mesh_port, std::span<const Secret<32>> keys,
            std::uint64_t window_start) {
  const std::size_t n = std::min(keys.size(), kMaxKeys);
  const std::size_t count = bucket_for(n);
  // All random bytes in one draw: the nonce, the decoys, then 4 bytes per swap.
  Bytes pool(8 + kEntry * (count - n) + 4 * (count - 1));
  fill_random(pool);
  wire::Reader draw(pool);
  const ByteArray<8> nonce = *draw.array<8>();

  std::vector<RawEntry> entries;
  entries.reserve(count);
  // Reduced first so that i + W cannot wrap.
  const std::size_t offset =
      keys.empty() ? 0 : static_cast<std::size_t>(window_start % keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    entries.push_back(entry_for(keys[(offset + i) % keys.size()], nonce, engine_port));
  }
  while (entries.size() < count) entries.push_back(*draw.array<kEntry>());
  for (std::size_t m = count; m >= 2; --m) std::swap(entries[m - 1], entries[*draw.u32() % m]);

  wire::Writer w;
  w.buffer().reserve(kHeader + kEntry * count);
  w.put(as_bytes(kMagic)).put(nonce).put_u16(mesh_port).put_u8(static_cast<std::uint8_t>(count));
  for (const RawEntry& e : entries) w.put(e);
  return std::move(w).finish();
}

std::optional<Beacon> parse(ByteView bytes) {
  if (bytes.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  if (bytes.size() < kHeader) return std::nullopt;
  wire::Reader r(bytes.subspan(kMagic.size()));
  Beacon b;
  b.nonce = *r.array<8>();
  b.port = *r.u16();
  const std::size_t n = std::min<std::size_t>(*r.u8(), kMaxKeys);
  if (r.remaining() < n * kEntry) return std::nullopt;
  b.entries.resize(n);
  for (Entry& e : b.entries) {
    e.tag = *r.array<6>();
    e.masked_port = *r.array<2>();
  }
  return b;
}

std::vector<Match> recognise(const Beacon& b, std::span<const Secret<32>> keys) {
  // The tags as numbers once, so that each key's scan is a run of word compares.
  std::vector<std::uint64_t> tags;
  tags.reserve(b.entries.size());
  for (const Entry& e : b.entries) tags.push_back(tag48(e.tag));

  std::vector<Match> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ByteArray<32> t = beacon_tag(keys[i], b.nonce);
    const auto hit = std::find(tags.begin(), tags.end(), tag48(t));
    if (hit == tags.end()) continue;
    const Entry& e = b.entries[static_cast<std::size_t>(hit - tags.begin())];
    const auto port =
        static_cast<std::uint16_t>((e.masked_port[0] ^ t[6]) << 8 | (e.masked_port[1] ^ t[7]));
    out.push_back({i, port});
  }
  return out;
}

}  // namespace beacon

}  // namespace wxr::mesh
