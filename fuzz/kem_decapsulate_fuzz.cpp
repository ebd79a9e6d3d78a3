// KemSecret::decapsulate on arbitrary ciphertexts: the first 64 bytes are the seed
// (zero-padded when short), the rest is the ciphertext. A ciphertext of the right
// size always yields a secret, one of any other size never does. Some inputs are
// also cut or padded to the right size.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keys/kem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wxr::Secret<64> seed;
  const std::size_t seed_len = std::min<std::size_t>(size, 64);
  std::copy(data, data + seed_len, seed.data());
  const wxr::crypto::KemSecret sk(std::move(seed));
  const wxr::ByteView ciphertext(data + seed_len, size - seed_len);
  const auto shared = sk.decapsulate(ciphertext);
  if (shared.has_value() != (ciphertext.size() == wxr::crypto::kKemCiphertextLen)) {
    __builtin_trap();
  }
  if (!shared && size % 4 == 0) {
    // Most mutations change the size; run some of them through the arithmetic too.
    wxr::Bytes fitted(ciphertext.begin(), ciphertext.end());
    fitted.resize(wxr::crypto::kKemCiphertextLen);
    if (!sk.decapsulate(fitted)) __builtin_trap();
  }
  return 0;
}
