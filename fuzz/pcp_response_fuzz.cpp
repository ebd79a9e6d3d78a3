// PCP MAP responses from a router: the first 12 bytes are the nonce the request
// carried, the rest the answer. A grant must echo that nonce and report its port.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  wxr::portmap::Nonce nonce;
  std::copy(data, data + 12, nonce.begin());
  const wxr::ByteView answer(data + 12, size - 12);
  const auto g = wxr::portmap::pcp_parse_map(answer, nonce);
  if (!g) return 0;
  if (answer.size() < 60 || !std::equal(nonce.begin(), nonce.end(), answer.begin() + 24)) {
    std::abort();
  }
  if (g->external.port != g->port) std::abort();
  return 0;
}
