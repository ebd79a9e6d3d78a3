// Ratchet message frames and headers from arbitrary bytes: the outer parse, and the
// header decoder over the same input, which must re-encode to exactly what it read.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "keys/ratchet_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::ratchet;
  const wxr::ByteView in(data, size);
  if (auto o = parse_outer(in)) {
    if (o->before_body.size() + o->body.size() != size || o->body.size() < kMinBody) std::abort();
  }
  if (auto h = Header::decode(in)) {
    const wxr::Bytes again = h->encode();
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  }
  if (auto u = unpad(in)) {
    if (u->size() >= size) std::abort();
  }
  return 0;
}
