// Arbitrary bytes as a discovery beacon: parse, then recognise under three fixed
// beacon keys (those of the seed corpus: 32 bytes of 0x11, 0x22 and 0x33). A parsed
// beacon holds min(count, 160) entries exactly as they stand in the input, and each
// key matches at most once, in key order.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mesh/beacon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  static const std::vector<Secret<32>> keys = [] {
    std::vector<Secret<32>> out;
    for (std::uint8_t fill : {0x11, 0x22, 0x33}) {
      ByteArray<32> k;
      k.fill(fill);
      out.emplace_back(k);
    }
    return out;
  }();
  const ByteView in(data, size);
  const auto b = mesh::beacon::parse(in);
  if (!b) return 0;
  const std::size_t n = std::min<std::size_t>(in[14], mesh::beacon::kMaxKeys);
  if (b->entries.size() != n || size < mesh::beacon::kHeader + 8 * n) __builtin_trap();
  if (b->port != (in[12] << 8 | in[13])) __builtin_trap();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* at = data + mesh::beacon::kHeader + 8 * i;
    const auto& e = b->entries[i];
    if (!std::equal(e.tag.begin(), e.tag.end(), at)) __builtin_trap();
    if (e.masked_port[0] != at[6] || e.masked_port[1] != at[7]) __builtin_trap();
  }
  const auto matches = mesh::beacon::recognise(*b, keys);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i].index >= keys.size()) __builtin_trap();
    if (i > 0 && matches[i].index <= matches[i - 1].index) __builtin_trap();
  }
  return 0;
}
