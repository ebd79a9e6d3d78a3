// kem_encapsulate_with on arbitrary encapsulation keys: the first 32 bytes are m
// (zero-padded when short), the rest is the key. An accepted key gives a ciphertext
// of the right size, and the same key and m give the same result twice.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keys/kem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wxr::Secret<32> m;
  const std::size_t m_len = std::min<std::size_t>(size, 32);
  std::copy(data, data + m_len, m.data());
  wxr::Bytes key(data + m_len, data + size);
  // Most mutations change the size; cut or pad some of them to a key's size.
  if (key.size() != wxr::crypto::kKemPublicLen && size % 4 == 0) {
    key.resize(wxr::crypto::kKemPublicLen);
  }
  const wxr::ByteView ek(key);
  const auto a = wxr::crypto::kem_encapsulate_with(ek, m);
  if (!a) {
    if (ek.size() == wxr::crypto::kKemPublicLen && size % 7 == 0 &&
        wxr::crypto::kem_encapsulate_with(ek, m)) {
      __builtin_trap();  // a refused key stays refused
    }
    return 0;
  }
  if (ek.size() != wxr::crypto::kKemPublicLen) __builtin_trap();
  if (a->ciphertext.size() != wxr::crypto::kKemCiphertextLen) __builtin_trap();
  const auto b = wxr::crypto::kem_encapsulate_with(ek, m);
  if (!b || b->ciphertext != a->ciphertext) __builtin_trap();
  return 0;
}
