#pragma once
// The engine's only door to randomness, key derivation, authenticated encryption,
// key agreement and classical signatures. Post-quantum keys: keys/kem.h, keys/pqsig.h.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::crypto {

// Fills out from the OS entropy source, at most 256 bytes per request. Stops the
// engine with "OS RNG unavailable: <error>" if the source fails.
void fill_random(std::span<std::uint8_t> out);
// The same, reporting a failing source as false (errno says why) for callers that
// stop with a message of their own; out is then only partly filled.
[[nodiscard]] bool try_fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] ByteArray<N> random_bytes() {
  ByteArray<N> out;
  fill_random(out);
  return out;
}
template <std::size_t N>
[[nodiscard]] Secret<N> random_secret() {
  Secret<N> s;
  fill_random(s.span());
  return s;
}
[[nodiscard]] std::uint64_t random_u64();

// HKDF-SHA256 with the label as salt, secret as input keying material and info as
// the sub-label. An empty secret is allowed. The intermediate PRK is wiped. out may
// be the secret's own storage (it is consumed first) but must not overlap info.
// Stops with "hkdf length" beyond 8,160 bytes of output.
void hkdf_into(std::string_view label, ByteView secret, ByteView info, std::span<std::uint8_t> out);
// Same, with the salt given as raw bytes (the handshake and ratchet chain keys).
void hkdf_salt_into(ByteView salt, ByteView secret, ByteView info, std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] Secret<N> hkdf(std::string_view label, ByteView secret, ByteView info = {}) {
  Secret<N> out;
  hkdf_into(label, secret, info, out.span());
  return out;
}
template <std::size_t N>
[[nodiscard]] Secret<N> hkdf(std::string_view label, ByteView secret, std::string_view info) {
  return hkdf<N>(label, secret, as_bytes(info));
}
template <std::size_t N>
[[nodiscard]] Secret<N> hkdf_salt(ByteView salt, ByteView secret, ByteView info = {}) {
  Secret<N> out;
  hkdf_salt_into(salt, secret, info, out.span());
  return out;
}

[[nodiscard]] ByteArray<32> sha256(ByteView data);
[[nodiscard]] ByteArray<20> sha1(ByteView data);
[[nodiscard]] ByteArray<32> hmac_sha256(ByteView key, ByteView data);

// Constant-time equality; false when the lengths differ.
[[nodiscard]] bool ct_eq(ByteView a, ByteView b);

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;

// One AEAD key: AES-256-GCM when aes is set, otherwise ChaCha20-Poly1305. The key
// schedule and one cipher context per direction are built once here. Nonce = 00000000 ||
// BE64(counter). One object must not be used from two threads at once (it keeps cipher contexts);
// distinct objects are independent. A moved-from key may only be destroyed or
// assigned to. Inputs must not overlap the output, except that seal_into may
// encrypt in place (out.data() == plaintext.data()) and open_into may decrypt in
// place (out.data() == sealed.data()).
class AeadKey {
 public:
  AeadKey(bool aes, const Secret<32>& key);
  ~AeadKey();
  AeadKey(AeadKey&&) noexcept;
  AeadKey& operator=(AeadKey&&) noexcept;
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  [[nodiscard]] bool is_aes() const;
  // Ciphertext then the 16-byte tag. Stops with "aead encrypt" if the cipher fails.
  [[nodiscard]] Bytes seal(std::uint64_t counter, ByteView ad, ByteView plaintext) const;
  // Appends ciphertext || tag to out (no allocation when out has the capacity).
  void seal_append(std::uint64_t counter, ByteView ad, ByteView plaintext, Bytes& out) const;
  // Writes ciphertext || tag to the front of out and returns its length
  // (plaintext.size() + 16). Stops with "aead encrypt" when out is shorter.
  std::size_t seal_into(std::uint64_t counter, ByteView ad, ByteView plaintext,
                        std::span<std::uint8_t> out) const;
  // The plaintext, or nothing when the tag fails or the input is shorter than a tag.
  [[nodiscard]] std::optional<Bytes> open(std::uint64_t counter, ByteView ad,
                                          ByteView sealed) const;
  // Writes the plaintext (sealed.size() - 16 bytes) into out; false leaves out zeroed.
  [[nodiscard]] bool open_into(std::uint64_t counter, ByteView ad, ByteView sealed,
                               std::span<std::uint8_t> out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One AES-128-GCM key with caller-chosen 12-byte nonces, for formats that fix their
// own nonce layout (SFrame). The key schedule and one cipher context per direction
// are built once here, so the caller may wipe its copy of the key at once. Same
// threading, moving and overlap rules as AeadKey; a moved-from key may only be
// destroyed or assigned to. Dropping or assigning over a key frees (and cleanses)
// its contexts.
class Aes128GcmKey {
 public:
  explicit Aes128GcmKey(const Secret<16>& key);
  ~Aes128GcmKey();
  Aes128GcmKey(Aes128GcmKey&&) noexcept;
  Aes128GcmKey& operator=(Aes128GcmKey&&) noexcept;
  Aes128GcmKey(const Aes128GcmKey&) = delete;
  Aes128GcmKey& operator=(const Aes128GcmKey&) = delete;

  // Writes ciphertext || 16-byte tag to the front of out and returns its length
  // (plaintext.size() + 16). Stops with "aead encrypt" when out is shorter.
  std::size_t seal_into(const ByteArray<kNonceLen>& nonce, ByteView ad, ByteView plaintext,
                        std::span<std::uint8_t> out) const;
  // Writes the plaintext (sealed.size() - 16 bytes) to the front of out. False when
  // sealed is shorter than a tag, out is too short or the tag fails; out is then
  // left zeroed.
  [[nodiscard]] bool open_into(const ByteArray<kNonceLen>& nonce, ByteView ad, ByteView sealed,
                               std::span<std::uint8_t> out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace crypto_testing {
// How many Aes128GcmKey cipher states are alive in the process (a test seam).
[[nodiscard]] std::size_t aes128_keys_alive();
}  // namespace crypto_testing

// Raw ChaCha20-Poly1305 (IETF, 12-byte nonce) and XChaCha20-Poly1305 (24-byte
// nonce) with caller-chosen nonces, for formats that fix their own nonce layout.
[[nodiscard]] Bytes chacha_seal(const Secret<32>& key, const ByteArray<12>& nonce, ByteView ad,
                                ByteView plaintext);
[[nodiscard]] std::optional<Bytes> chacha_open(const Secret<32>& key, const ByteArray<12>& nonce,
                                               ByteView ad, ByteView sealed);
[[nodiscard]] Bytes xchacha_seal(const Secret<32>& key, const ByteArray<24>& nonce, ByteView ad,
                                 ByteView plaintext);
[[nodiscard]] std::optional<Bytes> xchacha_open(const Secret<32>& key, const ByteArray<24>& nonce,
                                                ByteView ad, ByteView sealed);

// Raw AES-GCM with a 16- or 32-byte key and a caller-chosen 12-byte nonce. The key
// schedule is built per call; repeated use of one key belongs in AeadKey. seal stops
// with "aead encrypt" for any other key length; open gives nothing for it.
[[nodiscard]] Bytes aes_gcm_seal(ByteView key, const ByteArray<12>& nonce, ByteView ad,
                                 ByteView plaintext);
[[nodiscard]] std::optional<Bytes> aes_gcm_open(ByteView key, const ByteArray<12>& nonce,
                                                ByteView ad, ByteView sealed);

// An X25519 static or ephemeral secret.
class DhSecret {
 public:
  explicit DhSecret(Secret<32> secret) : secret_(std::move(secret)) {}
  static DhSecret generate();
  // The device's static key: hkdf("wxr/v1/static-dh", identity seed, "").
  static DhSecret from_identity_seed(const Secret<32>& seed);

  [[nodiscard]] ByteArray<32> public_key() const;
  // X25519 with the peer's key; nothing when the result is all zero (low order).
  [[nodiscard]] std::optional<Secret<32>> dh(ByteView peer_public) const;
  [[nodiscard]] const Secret<32>& secret() const { return secret_; }

 private:
  Secret<32> secret_;
};

// An Ed25519 signing key made from a 32-byte seed (RFC 8032).
class Identity {
 public:
  static Identity from_seed(const Secret<32>& seed);
  static Identity generate();
  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  ~Identity();

  [[nodiscard]] const ByteArray<32>& public_key() const { return public_; }
  [[nodiscard]] const Secret<32>& seed() const { return seed_; }
  [[nodiscard]] ByteArray<64> sign(ByteView message) const;
  [[nodiscard]] Identity clone() const { return from_seed(seed_); }

 private:
  Identity() = default;
  Secret<32> seed_;
  ByteArray<32> public_{};
  Secret<64> expanded_;  // libsodium's secret key form (seed || public)
};

// Ed25519 strict verification: false for a bad point encoding, a signature that is
// not 64 bytes, a non-canonical S or small-order components.
[[nodiscard]] bool verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace wxr::crypto
