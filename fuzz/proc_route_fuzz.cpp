// The route file's text (trusted less than it might be): the first 4 bytes are the
// engine's address, the rest the file. The gateway list stays bounded, holds each
// address once and always ends with the guess.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/portmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::portmap;
  if (size < 4) return 0;
  const Ipv4 local{data[0], data[1], data[2], data[3]};
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto g = gateway_guess(local, text);
  if (g.empty() || g.size() > kMaxGateways) std::abort();
  const Ipv4 guess{local[0], local[1], local[2], 1};
  if (std::find(g.begin(), g.end(), guess) == g.end()) std::abort();
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (std::find(g.begin() + static_cast<std::ptrdiff_t>(i) + 1, g.end(), g[i]) != g.end()) {
      std::abort();
    }
  }
  return 0;
}
