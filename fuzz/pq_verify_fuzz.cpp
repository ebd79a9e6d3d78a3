// pq_verify on arbitrary bytes. The first byte picks the shape: odd means the
// rest is a signature for a fixed key and message (so mutations of a valid
// signature reach the hint decoder and the norm checks); even means the rest is
// key || signature || message, cut wherever the input ends.
//
// Between inputs it keeps only the fixed key, built before the first input and only
// read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keys/pqsig.h"

namespace {

constexpr std::string_view kContext = "wxr/v2/device-list";
constexpr std::uint8_t kMessage[] = {'f', 'u', 'z', 'z'};

const wxr::crypto::RootPq& fixed_key() {
  static const wxr::crypto::RootPq key = [] {
    wxr::ByteArray<32> xi;
    xi.fill(0x2a);
    return wxr::crypto::RootPq::from_xi(wxr::Secret<32>(xi));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& key = fixed_key();  // built before the first input, not by the first odd one
  if (size == 0) return 0;
  const wxr::ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    if (wxr::crypto::pq_verify(key.public_key(), kMessage, rest, kContext)) {
      // Signing is deterministic and encodings are canonical: only our own
      // signature may pass.
      const auto ours = key.sign(kMessage, kContext);
      if (!std::equal(ours.begin(), ours.end(), rest.begin(), rest.end())) __builtin_trap();
    }
    return 0;
  }
  const std::size_t pk_len = std::min(rest.size(), wxr::crypto::kPqPublicLen);
  const auto pk = rest.first(pk_len);
  const auto tail = rest.subspan(pk_len);
  const std::size_t sig_len = std::min(tail.size(), wxr::crypto::kPqSignatureLen);
  (void)wxr::crypto::pq_verify(pk, tail.subspan(sig_len), tail.first(sig_len),
                               (data[0] & 2) ? kContext : std::string_view{});
  return 0;
}
