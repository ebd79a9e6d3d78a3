// STUN responses as any datagram source could send them: parsing never reads
// outside the input, and what it accepts is a Binding success response whose
// transaction id is the one in the header.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "transport/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const ByteView in(data, size);
  const auto got = stun::parse_response(in);
  if (!got) return 0;
  const bool header_ok =
      size >= stun::kHeaderSize && in[0] == 0x01 && in[1] == 0x01 &&
      std::equal(stun::kMagicCookie.begin(), stun::kMagicCookie.end(), in.begin() + 4) &&
      std::equal(got->txid.begin(), got->txid.end(), in.begin() + 8);
  if (!header_ok || got->mapped.flowinfo != 0 || got->mapped.scope_id != 0) __builtin_trap();
  return 0;
}
