// Arbitrary bytes as a mesh bundle: decode, then open under the fixed keys of the
// seed corpus. A decoded bundle re-encodes to its input (the priority byte aside,
// which decodes capped at 3), counts no more hops than its limit, and opens under a
// key of its own kind only.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "mesh/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  auto b = mesh::Bundle::decode(ByteView(data, size));
  if (!b) return 0;
  if (b->hops > b->hop_limit || b->priority > 3) __builtin_trap();
  Bytes enc = b->encode();
  if (enc.size() != size) __builtin_trap();
  enc[4] = data[4];
  if (!std::equal(enc.begin(), enc.end(), data)) __builtin_trap();
  for (std::uint8_t kind : {1, 2}) {
    ByteArray<32> k;
    k.fill(kind == 1 ? 0x11 : 0x22);
    const mesh::ScopeKey key{kind, Secret<32>(k)};
    auto opened = b->open(key);
    if (opened && (b->scope != kind || opened->body.size() > mesh::Bundle::kMaxMessage)) {
      __builtin_trap();
    }
  }
  return 0;
}
