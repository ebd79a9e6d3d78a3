#pragma once
// BLAKE3: hash, keyed hash, key derivation and extendable output.
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::blake3 {

[[nodiscard]] ByteArray<32> hash(ByteView data);
[[nodiscard]] ByteArray<32> keyed_hash(const ByteArray<32>& key, ByteView data);
[[nodiscard]] ByteArray<32> keyed_hash(const Secret<32>& key, ByteView data);
// derive_key mode: context is the label string, material the key material.
[[nodiscard]] Secret<32> derive_key(std::string_view context, ByteView material);

// Incremental hasher in any of the three modes, with extendable output.
class Hasher {
 public:
  Hasher();  // plain hash
  static Hasher keyed(const ByteArray<32>& key);
  static Hasher keyed(const Secret<32>& key);
  static Hasher derive_key(std::string_view context);
  ~Hasher();
  Hasher(const Hasher&);
  Hasher& operator=(const Hasher&);

  Hasher& update(ByteView data);
  [[nodiscard]] ByteArray<32> finalize() const;
  // out.size() bytes of output starting at byte offset seek.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

 private:
  alignas(16) std::uint8_t state_[1920];  // the C library's hasher, kept opaque here
};

}  // namespace wxr::blake3
