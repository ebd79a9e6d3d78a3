// NAT-PMP answers from a router: the first 2 bytes are the internal port asked for,
// the rest is read both as an external-address answer and as a mapping answer.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto port = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  const wxr::ByteView answer(data + 2, size - 2);
  if (wxr::portmap::natpmp_parse_external(answer) && answer.size() < 12) std::abort();
  if (const auto g = wxr::portmap::natpmp_parse_map(answer, port)) {
    if (answer.size() < 16 || g->port == 0 || g->lifetime == 0) std::abort();
  }
  return 0;
}
