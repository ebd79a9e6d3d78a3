// The generation file's lenient parser: never fails on any input, and what it
// takes survives a write and a second parse unchanged.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  auto gens = store::parse_gens(ByteView(data, size));
  if (!gens) {
    if (size >= 8) __builtin_trap();
    return 0;
  }
  for (const auto& [k, g] : gens->map) {
    if (!store::is_utf8(as_bytes(k))) __builtin_trap();
    if (k.size() > store::kMaxKeyLen) return 0;  // replacement characters can lengthen a key
  }
  auto again = store::parse_gens(store::gens_plaintext(gens->generation, gens->map));
  if (!again || again->generation != gens->generation || again->map != gens->map) {
    __builtin_trap();
  }
  return 0;
}
