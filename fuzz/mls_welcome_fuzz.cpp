// Welcome::decode and Group::join. The first byte picks the mode: even runs the
// rest as welcome bytes; odd seals the rest, as a welcome's plaintext, to the fixed
// joiner (bit 1 picks the suite) so the plaintext parser is reached as well.
//
// Between inputs it keeps only the two fixed joiners, which nothing changes.
#include <cstddef>
#include <cstdint>

#include "mls_fuzz.h"

using namespace wxr::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::fixed_joiner(false);  // built before the first input, not by the first that needs it
  if (size == 0) return 0;
  const wxr::ByteView rest(data + 1, size - 1);
  const bool hybrid = (data[0] & 2) != 0;
  const KeyPackageSecret& joiner = fuzz::fixed_joiner(hybrid);
  Welcome welcome;
  if ((data[0] & 1) == 0) {
    auto w = Welcome::decode(rest);
    if (!w) return 0;
    if (!fuzz::round_trips(*w, rest.size())) __builtin_trap();
    welcome = std::move(*w);
  } else {
    NodePub leaf{joiner.package.x25519, hybrid ? joiner.package.kem : std::nullopt};
    auto sealed = seal_to_node(leaf, wxr::as_bytes("wxr/v1/mls-welcome"), rest);
    if (!sealed) __builtin_trap();
    welcome = Welcome{static_cast<std::uint32_t>(data[0] >> 2), std::move(*sealed),
                      hybrid ? kSuiteHybrid : kSuiteClassic};
  }
  auto g = Group::join(welcome, joiner);
  if (g && (g->own_leaf() != welcome.leaf || g->width() <= welcome.leaf)) __builtin_trap();
  return 0;
}
