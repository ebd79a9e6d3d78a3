#include "mesh/bundle.h"

#include <algorithm>
#include <limits>

#include "base/wire.h"
#include "keys/blake3.h"

namespace wxr::mesh {

namespace {

constexpr std::string_view kAeadLabel = "wxr-mesh/v1/aead";
constexpr std::string_view kTagLabel = "wxr-mesh/v1/tag";
constexpr std::string_view kAckLabel = "wxr-mesh/v1/ack";
constexpr std::size_t kSig = 64;
constexpr std::uint8_t kSigned = 0x01;

template <std::size_t N>
Id16 first16(const ByteArray<N>& b) {
  Id16 out;
  std::copy(b.begin(), b.begin() + 16, out.begin());
  return out;
}

ByteArray<12> nonce_of(const Id16& id) {
  ByteArray<12> n;
  std::copy(id.begin(), id.begin() + 12, n.begin());
  return n;
}

Id16 ack_hash_of(const Id16& secret) { return first16(blake3::hash(secret)); }

}  // namespace

Secret<32> ScopeKey::aead_key() const {
  return Secret<32>(blake3::keyed_hash(key, as_bytes(kAeadLabel)));
}

Id16 ScopeKey::tag_for_day(std::uint64_t day) const {
  wire::Writer w;
  w.put(as_bytes(kTagLabel)).put_u64(day);
  return first16(blake3::keyed_hash(key, w.bytes()));
}

Id16 ScopeKey::ack_secret(const Id16& bundle_id) const {
  ByteArray<15 + 16> in;
  std::copy(kAckLabel.begin(), kAckLabel.end(), in.begin());
  std::copy(bundle_id.begin(), bundle_id.end(), in.begin() + 15);
  return first16(blake3::keyed_hash(aead_key(), in));
}

Id16 hop_tag(const Id16& value) {
  static const blake3::Hasher kStep = blake3::Hasher::derive_key("wxmesh/v2/hop");
  blake3::Hasher h = kStep;
  return first16(h.update(value).finalize());
}

std::optional<std::uint8_t> hop_count(const Id16& anchor, const Id16& cursor,
                                      std::uint8_t hop_limit) {
  Id16 at = cursor;
  for (unsigned step = 0;; ++step) {
    if (at == anchor) return static_cast<std::uint8_t>(hop_limit - step);
    if (step == hop_limit) return std::nullopt;
    at = hop_tag(at);
  }
}

std::uint64_t Bundle::expiry_ms() const {
  const std::uint64_t ttl_ms = std::uint64_t{ttl_s} * 1000;
  return created_ms > std::numeric_limits<std::uint64_t>::max() - ttl_ms
             ? std::numeric_limits<std::uint64_t>::max()
             : created_ms + ttl_ms;
}

ByteArray<Bundle::kAad> Bundle::aad() const {
  ByteArray<kAad> out;
  wire::Writer w;
  w.buffer().reserve(kAad);
  w.put(as_bytes("WM")).put_u8(2).put_u8(scope).put_u8(priority);
  w.put(id).put(tag).put(ack_hash).put_u64(created_ms).put_u32(ttl_s).put_u8(hop_limit);
  w.put(hop_anchor);
  std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
  return out;
}

Bytes Bundle::encode() const {
  Bytes init;
  init.reserve(encoded_size());
  wire::Writer w(std::move(init));
  w.put(aad()).put(hop_cursor).put_u16(copies).put(body);
  return std::move(w).finish();
}

std::optional<Bundle> Bundle::decode(ByteView in) {
  if (in.size() < 2 || in[0] != 'W' || in[1] != 'M') return std::nullopt;
  if (in.size() < 3 || in[2] != 2) return std::nullopt;
  if (in.size() < 4 || in[3] < 1 || in[3] > 3) return std::nullopt;
  if (in.size() < 98) return std::nullopt;
  Bundle b;
  b.scope = in[3];
  b.priority = std::min<std::uint8_t>(in[4], 3);
  wire::Reader r(in.subspan(5));
  b.id = *r.array<16>();
  b.tag = *r.array<16>();
  b.ack_hash = *r.array<16>();
  b.created_ms = *r.u64();
  b.ttl_s = *r.u32();
  b.hop_limit = *r.u8();
  b.hop_anchor = *r.array<16>();
  b.hop_cursor = *r.array<16>();
  if (b.hop_limit > kMaxHopLimit) return std::nullopt;
  auto copies = r.u16();
  if (!copies) return std::nullopt;
  b.copies = *copies;
  const ByteView body = r.rest();
  if (body.size() < kMinSealed || body.size() > kMaxSealed) return std::nullopt;
  // The hop chain last: it costs up to 64 hashes, the checks above nothing.
  const auto hops = hop_count(b.hop_anchor, b.hop_cursor, b.hop_limit);
  if (!hops) return std::nullopt;
  b.hops = *hops;
  b.body.assign(body.begin(), body.end());
  return b;
}

std::optional<Bundle> Bundle::create(const ScopeKey& key, const ByteArray<32>& sender,
                                     const crypto::Identity* signer, ByteView message,
                                     std::uint64_t created_ms, std::uint32_t ttl_s,
                                     std::uint8_t hop_limit, std::uint16_t copies) {
  if (message.size() > kMaxMessage || key.kind < 1 || key.kind > 3) return std::nullopt;
  if (hop_limit > kMaxHopLimit) return std::nullopt;
  const bool sign = key.kind != 1;
  if (sign && (signer == nullptr || signer->public_key() != sender)) return std::nullopt;
  Bundle b;
  b.id = random<16>();
  b.tag = key.tag_for_day(created_ms / kDayMs);
  b.ack_hash = ack_hash_of(key.ack_secret(b.id));
  b.scope = key.kind;
  b.priority = key.kind == 1 ? 2 : 1;
  b.copies = std::max<std::uint16_t>(copies, 1);
  b.created_ms = created_ms;
  b.ttl_s = ttl_s;
  b.hop_limit = hop_limit;
  b.hop_cursor = random<16>();
  b.hop_anchor = b.hop_cursor;
  for (unsigned i = 0; i < hop_limit; ++i) b.hop_anchor = hop_tag(b.hop_anchor);
  const auto ad = b.aad();

  SecretBytes plain(32 + 1 + (sign ? kSig : 0) + message.size());
  std::uint8_t* p = plain.data();
  p = std::copy(sender.begin(), sender.end(), p);
  *p++ = sign ? kSigned : 0;
  if (sign) {
    Bytes signed_part(ad.begin(), ad.end());
    signed_part.insert(signed_part.end(), message.begin(), message.end());
    const auto sig = signer->sign(signed_part);
    p = std::copy(sig.begin(), sig.end(), p);
  }
  std::copy(message.begin(), message.end(), p);
  b.body = seal(key.aead_key(), nonce_of(b.id), ad, plain.view());
  return b;
}

std::optional<OpenedBundle> Bundle::open(const ScopeKey& key) const {
  if (key.kind != scope) return std::nullopt;
  const auto ad = aad();
  auto plain = crypto::chacha_open(key.aead_key(), nonce_of(id), ad, body);
  if (!plain || plain->size() < 33) return std::nullopt;
  OpenedBundle out;
  std::copy(plain->begin(), plain->begin() + 32, out.sender.begin());
  const bool has_sig = ((*plain)[32] & kSigned) != 0;
  const std::size_t start = has_sig ? 33 + kSig : 33;
  if (plain->size() < start) return std::nullopt;
  const ByteView message = ByteView(*plain).subspan(start);
  if (scope != 1) {
    if (!has_sig) return std::nullopt;
    Bytes signed_part(ad.begin(), ad.end());
    signed_part.insert(signed_part.end(), message.begin(), message.end());
    if (!crypto::verify(out.sender, signed_part, ByteView(*plain).subspan(33, kSig))) {
      return std::nullopt;
    }
  }
  out.body.assign(message.begin(), message.end());
  return out;
}

}  // namespace wxr::mesh
