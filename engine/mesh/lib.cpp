#include "mesh/lib.h"

#include <bit>
#include <cstring>

#include "base/stop.h"
#include "keys/crypto.h"

namespace wxr::mesh {

void fill_random(std::span<std::uint8_t> out) {
  if (!crypto::try_fill_random(out)) stop("os rng");
}

Bytes seal(const Secret<32>& key, const ByteArray<12>& nonce, ByteView aad, ByteView plaintext) {
  return crypto::chacha_seal(key, nonce, aad, plaintext);
}

namespace {

struct SipKey {
  std::uint64_t k0, k1;
};

const SipKey& sip_key() {
  static const SipKey key = [] {
    const auto b = random<16>();
    SipKey k;
    std::memcpy(&k.k0, b.data(), 8);
    std::memcpy(&k.k1, b.data() + 8, 8);
    return k;
  }();
  return key;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::size_t IdHash::operator()(const Id16& id) const noexcept {
  const SipKey& k = sip_key();
  SipState s{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL,
             k.k0 ^ 0x6c7967656e657261ULL, k.k1 ^ 0x7465646279746573ULL};
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  s.absorb(a);
  s.absorb(b);
  s.absorb(std::uint64_t{16} << 56);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return static_cast<std::size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

}  // namespace wxr::mesh
