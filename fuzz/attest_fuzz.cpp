// The attestation decoder on arbitrary bytes: whatever decodes must re-encode to
// its first 137 bytes, and checking it must not fail whatever the time.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keys/attest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto a = wxr::attest::Attestation::decode(wxr::ByteView(data, size));
  if (!a) return 0;
  const auto enc = a->encode();
  if (!std::equal(enc.begin(), enc.end(), data)) __builtin_trap();
  (void)a->valid(a->time);
  (void)a->counts_for_me(UINT64_MAX, a->attester, true);
  return 0;
}
