#pragma once
// Shared pieces of the group fuzz targets: a fixed key package secret, the split of
// one input into a saved group and the bytes it is fed, and the round-trip oracle.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "keys/mls.h"

namespace wxr::mls::fuzz {

// The joiner every welcome seed was sealed to; its parts are fixed.
inline KeyPackageSecret make_joiner(bool hybrid) {
  Secret<32> x25519;
  x25519[0] = 0x42;
  Secret<32> seed;
  seed[0] = 0x17;
  std::optional<Secret<64>> kem_seed;
  if (hybrid) {
    kem_seed.emplace();
    (*kem_seed)[0] = 0x99;
  }
  return KeyPackageSecret::from_parts(std::move(x25519), std::move(kem_seed),
                                      crypto::Identity::from_seed(seed));
}

// Both joiners, built on the first call and read-only after it.
inline const KeyPackageSecret& fixed_joiner(bool hybrid) {
  static const KeyPackageSecret joiners[2] = {make_joiner(false), make_joiner(true)};
  return joiners[hybrid ? 1 : 0];
}

// The oracle for a decoder that takes non-canonical forms (a varint written longer
// than it needs): what it decoded encodes to no more bytes than it was read from, and
// that encoding decodes back to the same value.
template <class T>
bool round_trips(const T& decoded, std::size_t input_size) {
  const Bytes enc = decoded.encode();
  if (enc.size() > input_size) return false;
  const auto back = T::decode(enc);
  return back && back->encode() == enc;
}

// Input layout: u16 big-endian length n, n bytes of a saved group, then the rest.
struct Split {
  ByteView saved;
  ByteView rest;
};
inline std::optional<Split> split(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  const std::size_t n = std::size_t{data[0]} << 8 | data[1];
  if (size - 2 < n) return std::nullopt;
  return Split{ByteView(data + 2, n), ByteView(data + 2 + n, size - 2 - n)};
}

}  // namespace wxr::mls::fuzz
