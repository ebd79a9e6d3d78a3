// Advertisements and cells from a peer on arbitrary bytes: a decoded advertisement
// re-encodes to the bytes it was read from (the relay flag, any byte but 1 read as
// "no", normalised first) and decodes back to the same, and nothing a peer sends may
// crash the service or grow its tables past their limits.
//
// Between inputs it keeps only the service's fixed keys; the service itself and its
// random source are made anew for every input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "onion_fuzz_common.h"
#include "overlay/onion.h"

namespace {

using namespace wxr;

struct Keys {
  Secret<32> seed = blake3::derive_key("fuzz seed", ByteView());
  ByteArray<32> key = blake3::derive_key("fuzz key", ByteView()).array();
};

const Keys& keys() {
  static const Keys k;
  return k;
}

// The bytes an advertisement's encoding must begin with: the input with its relay
// byte, which follows the version and the key, as the encoder writes it.
Bytes normalised(ByteView in) {
  constexpr std::size_t kRelayAt = 1 + 32;
  Bytes out(in.begin(), in.end());
  if (out.size() > kRelayAt) out[kRelayAt] = out[kRelayAt] == 1 ? 1 : 0;
  return out;
}

void check_round_trip(ByteView in) {
  const auto ad = onion::Ad::decode(in);
  if (!ad) return;
  const Bytes enc = ad->encode();
  const Bytes want = normalised(in);
  if (enc.size() > want.size() || !std::equal(enc.begin(), enc.end(), want.begin())) {
    __builtin_trap();
  }
  const auto again = onion::Ad::decode(enc);
  if (!again || again->encode() != enc) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Keys& k = keys();
  const ByteView in(data, size);
  check_round_trip(in);
  onion::Onion o(k.seed, k.key, onion::Mode::Maksimal, 0,
                 std::make_unique<onion::fuzzing::FixedRng>("service"));
  o.set_power(true, true, false);
  onion::ContactKey contact{};
  if (size > 0) contact[0] = data[0];
  (void)o.accept_ad(contact, in);
  if (const auto* ad = o.ad_of(contact); ad && ad->links.size() > onion::kAdMaxLinks) {
    __builtin_trap();
  }
  onion::fuzzing::FixedRng route_rng("routes");
  (void)o.routes({contact}, contact, 2, route_rng);
  (void)o.receive(in, 1);
  (void)o.mix().poll(UINT64_MAX);
  if (o.reassemblies() > onion::kMaxReassemblies) __builtin_trap();
  return 0;
}
