// KeyPackage::decode and KeyPackageSecret::decode on arbitrary bytes: what decodes
// re-encodes to the same bytes and verifies.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keys/mls_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wxr::ByteView in(data, size);
  if (auto p = wxr::mls::KeyPackage::decode(in)) {
    const wxr::Bytes again = p->encode();
    if (!p->verify() || !std::equal(again.begin(), again.end(), in.begin(), in.end())) {
      __builtin_trap();
    }
  }
  if (auto s = wxr::mls::KeyPackageSecret::decode(in)) {
    const wxr::SecretBytes again = s->encode();
    if (!std::equal(again.view().begin(), again.view().end(), in.begin(), in.end()) ||
        !s->package.verify()) {
      __builtin_trap();
    }
  }
  return 0;
}
