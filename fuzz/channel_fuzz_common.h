#pragma once
// Fixed identities, randomness and settings shared by the channel fuzz targets. They
// are those of the "aes_psk" channel fixture, so that its message bytes (the seed
// corpora) are valid inputs and the targets reach past the decryption checks.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "keys/crypto.h"
#include "keys/suite.h"

namespace wxr::fuzzing {

template <std::size_t N>
inline Secret<N> seq(std::uint8_t start) {
  Secret<N> s;
  for (std::size_t i = 0; i < N; ++i) s[i] = static_cast<std::uint8_t>(start + i);
  return s;
}

inline const crypto::Identity& initiator_identity() {
  static const crypto::Identity id = crypto::Identity::from_seed(seq<32>(0x01));
  return id;
}
inline const crypto::Identity& responder_identity() {
  static const crypto::Identity id = crypto::Identity::from_seed(seq<32>(0x21));
  return id;
}
inline const Secret<32>& psk() {
  static const Secret<32> k = seq<32>(0xa0);
  return k;
}
inline ByteView prologue() { return as_bytes("wexmor fixture prologue"); }
inline ByteView payload2() { return as_bytes("responder payload"); }
inline ByteView payload3() { return as_bytes("initiator payload, a little longer"); }
inline const std::vector<Suite>& initiator_suites() {
  static const std::vector<Suite> s = {Suite{1}, Suite{2}};
  return s;
}
inline const std::vector<Suite>& responder_suites() {
  static const std::vector<Suite> s = {Suite{2}, Suite{1}};
  return s;
}

}  // namespace wxr::fuzzing
