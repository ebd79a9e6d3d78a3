// Group policy decoding of arbitrary bytes (a stored record or a group message
// body): what decodes is canonical, so it re-encodes to exactly the input; the
// feed-interaction check reads any body.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "client/client_gpolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const ByteView bytes(data, size);
  (void)gpolicy::feed_interaction(bytes);
  const auto p = GroupPolicy::decode(bytes);
  if (!p) return 0;
  const Bytes again = p->encode();
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) __builtin_trap();
  if (!(GroupPolicy::decode(again) == p)) __builtin_trap();
  return 0;
}
