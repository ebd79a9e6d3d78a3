#pragma once
// Key derivations and AEAD of the double ratchet, and the copyable self-wiping key
// type its state is made of (the state is copied whole for all-or-nothing steps).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/suite.h"

namespace wxr::ratchet {

// Secret bytes that may be copied; every copy wipes itself when dropped, replaced
// or moved from. Ordered as byte strings so header keys can key a map.
template <std::size_t N>
class Key {
 public:
  Key() { bytes_.fill(0); }
  explicit Key(const ByteArray<N>& b) : bytes_(b) {}
  explicit Key(const Secret<N>& s) : bytes_(s.array()) {}
  // The first N bytes of b (the caller checks the size).
  static Key from(ByteView b) {
    Key k;
    for (std::size_t i = 0; i < N && i < b.size(); ++i) k.bytes_[i] = b[i];
    return k;
  }
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  Key(Key&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~Key() { wipe(); }

  void wipe() { secure_wipe(bytes_.data(), N); }
  [[nodiscard]] Secret<N> secret() const { return Secret<N>(bytes_); }
  [[nodiscard]] ByteView view() const { return {bytes_.data(), N}; }
  [[nodiscard]] const ByteArray<N>& array() const { return bytes_; }

  friend bool operator==(const Key& a, const Key& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const Key& a, const Key& b) { return a.bytes_ <=> b.bytes_; }

 private:
  ByteArray<N> bytes_;
};

struct InitKeys {
  ByteArray<32> ad{};
  Key<32> rk;
  Key<32> hk1;
  Key<32> hk2;
};
// ad = BLAKE3("wxr-ratchet/v1/ad" || BE16(suite) || key_hi || key_lo); then rk, HK1,
// HK2 from hkdf96("wxr-ratchet/v1/init", secret, ad).
[[nodiscard]] InitKeys kdf_init(const Key<32>& secret, std::uint16_t suite,
                                const ByteArray<32>& key_hi, const ByteArray<32>& key_lo);

struct RootKeys {
  Key<32> rk;
  Key<32> ck;
  Key<32> nhk;
};
// hkdf96(salt rk, dh || kem, "wxr-ratchet/v1/root" || (kem ? 1 : 0)).
[[nodiscard]] RootKeys kdf_root(const Key<32>& rk, const Key<32>& dh, const Key<32>* kem);

struct ChainStep {
  Key<32> mk;  // message key: keyed BLAKE3 of 0x01
  Key<32> ck;  // next chain key: keyed BLAKE3 of 0x02
};
[[nodiscard]] ChainStep kdf_chain(const Key<32>& ck);

struct BodyKeys {
  Key<32> key;
  ByteArray<12> nonce{};
};
// HKDF-SHA256(salt 32 zero bytes, mk, "wxr-ratchet/v1/msg"), 44 bytes.
[[nodiscard]] BodyKeys message_keys(const Key<32>& mk);

// AEAD with an explicit nonce: ChaCha20-Poly1305 for suite 1, AES-256-GCM for any
// other suite. seal appends ciphertext || tag to out and stops with "aead encrypt"
// if the cipher fails; open gives nothing when the tag does not verify.
void aead_seal(Suite suite, const Key<32>& key, const ByteArray<12>& nonce, ByteView ad,
               ByteView plaintext, Bytes& out);
[[nodiscard]] std::optional<Bytes> aead_open(Suite suite, const Key<32>& key,
                                             const ByteArray<12>& nonce, ByteView ad,
                                             ByteView sealed);

// X25519 of an own secret with a peer's public key; nothing for an all-zero result.
[[nodiscard]] std::optional<Key<32>> x25519(const Key<32>& secret, const ByteArray<32>& peer);
[[nodiscard]] ByteArray<32> x25519_public(const Key<32>& secret);

}  // namespace wxr::ratchet
