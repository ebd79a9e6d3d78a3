// Manifest decoding: never crashes, fails only as truncated or malformed, and what
// it accepts encodes back to exactly the bytes it read.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "messaging/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const ByteView in(data, size);
  wire::Reader r(in);
  auto m = files::Manifest::decode(r);
  if (!m) {
    if (m.error() != WireError::Truncated && m.error() != WireError::Malformed) __builtin_trap();
    return 0;
  }
  if (m->size > files::kMaxFileSize) __builtin_trap();
  wire::Writer w;
  m->encode(w);
  if (w.size() != r.position() || !std::equal(w.bytes().begin(), w.bytes().end(), data)) {
    __builtin_trap();
  }
  files::Manifest plain = m->clone();
  plain.key.reset();
  if (plain.id() != m->id()) __builtin_trap();
  return 0;
}
