#include "overlay/onion_crypto.h"

#include <algorithm>

#include "keys/blake3.h"
#include "keys/crypto.h"
#include "base/stop.h"

namespace wxr::onion::crypto {
namespace {

constexpr std::size_t kHkdfMax = 255 * 32;
constexpr std::size_t kHalf = 32;  // Lioness's left part and subkey size

// Subkey i (0 to 3) of a Lioness key, XORed with mask when one is given.
Secret<32> subkey(const Secret<lioness::kKeyLen>& key, int i, ByteView mask = {}) {
  Secret<32> k;
  for (std::size_t j = 0; j < kHalf; ++j) {
    k[j] = key[i * kHalf + j] ^ (mask.empty() ? 0 : mask[j]);
  }
  return k;
}

// R ^= stream(K_i XOR L).
void stream_round(const Secret<lioness::kKeyLen>& key, int i, std::span<std::uint8_t> buf) {
  const Secret<32> k = subkey(key, i, buf.first(kHalf));
  xor_stream(k, 0, buf.subspan(kHalf));
}

// L ^= keyed_hash(K_i, R).
void hash_round(const Secret<lioness::kKeyLen>& key, int i, std::span<std::uint8_t> buf) {
  const Secret<32> k = subkey(key, i);
  ByteArray<32> h = wxr::blake3::keyed_hash(k, buf.subspan(kHalf));
  for (std::size_t j = 0; j < kHalf; ++j) buf[j] ^= h[j];
  secure_wipe(h.data(), h.size());
}

}  // namespace

void hkdf_into(ByteView salt, ByteView input_key, ByteView info, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > kHkdfMax) stop("hkdf output length is a small constant");
  wxr::crypto::hkdf_salt_into(salt, input_key, info, out);
}

SecretBytes hkdf(ByteView salt, ByteView input_key, ByteView info, std::size_t length) {
  if (length == 0 || length > kHkdfMax) stop("hkdf output length is a small constant");
  SecretBytes out(length);
  hkdf_into(salt, input_key, info, {out.data(), out.size()});
  return out;
}

void xor_stream(const Secret<32>& key, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const auto hasher = wxr::blake3::Hasher::keyed(key);
  std::uint8_t block[512];
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t n = std::min(sizeof block, buffer.size() - done);
    hasher.finalize_xof({block, n}, offset + done);
    for (std::size_t i = 0; i < n; ++i) buffer[done + i] ^= block[i];
    done += n;
  }
  secure_wipe(block, sizeof block);
}

bool ct_eq(ByteView a, ByteView b) { return wxr::crypto::ct_eq(a, b); }

std::optional<Secret<32>> x25519(const Secret<32>& scalar, ByteView point) {
  return wxr::crypto::DhSecret(scalar.clone()).dh(point);
}

ByteArray<32> x25519_base(const Secret<32>& scalar) {
  return wxr::crypto::DhSecret(scalar.clone()).public_key();
}

namespace lioness {

void encrypt(const Secret<kKeyLen>& key, std::span<std::uint8_t> buffer) {
  if (buffer.size() <= kHalf) return;
  stream_round(key, 0, buffer);
  hash_round(key, 1, buffer);
  stream_round(key, 2, buffer);
  hash_round(key, 3, buffer);
}

void decrypt(const Secret<kKeyLen>& key, std::span<std::uint8_t> buffer) {
  if (buffer.size() <= kHalf) return;
  hash_round(key, 3, buffer);
  stream_round(key, 2, buffer);
  hash_round(key, 1, buffer);
  stream_round(key, 0, buffer);
}

}  // namespace lioness
}  // namespace wxr::onion::crypto
