// Gossip messages as a member receives them: the message decoder, the signed
// payload inside a data message, and the same bytes read as a bare signed payload.
// Whatever decodes must encode and decode back to itself, and a payload that
// from_msg hands out must carry the message's id and a good signature.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "overlay/gossip.h"

namespace {

using namespace wxr;
using namespace wxr::gossip;

void check_msg(const Msg& m) {
  auto again = m.encode();
  if (!again) __builtin_trap();  // a decoded message never exceeds the limits
  auto back = Msg::decode(*again);
  if (!back || !(*back == m)) __builtin_trap();
  if (auto s = Signed::from_msg(m)) {
    if (s->mid() != std::get<msg::Data>(m.body).id || !s->verify()) __builtin_trap();
  }
}

void check_signed(ByteView bytes) {
  auto s = Signed::decode(bytes);
  if (!s) return;
  auto back = Signed::decode(s->encode());
  if (!back || !(*back == *s)) __builtin_trap();
  (void)s->mid();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto m = Msg::decode(input)) check_msg(*m);
  check_signed(input);
  return 0;
}
