// Bencode decoding and canonical re-encoding. Whatever decodes must encode to a
// form that decodes to the same value, consumes itself exactly, encodes to itself
// again and is no longer than the input it came from.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "overlay/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const ByteView in(data, size);
  auto first = mainline::decode(in);
  if (!first) return 0;
  if (first->consumed == 0 || first->consumed > size) __builtin_trap();

  const Bytes canonical = first->value.to_vec();
  auto second = mainline::decode(canonical);
  if (!second || second->consumed != canonical.size()) __builtin_trap();
  if (!(second->value == first->value)) __builtin_trap();
  if (second->value.to_vec() != canonical) __builtin_trap();

  // Canonical is the shortest form: leading zeros, "+", "-0" and repeated keys
  // only ever add bytes.
  if (canonical.size() > first->consumed) __builtin_trap();
  // Bytes after the first value are never examined.
  auto alone = mainline::decode(in.first(first->consumed));
  if (!alone || alone->consumed != first->consumed || !(alone->value == first->value)) {
    __builtin_trap();
  }
  return 0;
}
