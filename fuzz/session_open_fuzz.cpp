// A run of datagrams opened in order by one session: each is a u16 big-endian
// length and that many bytes. The receive key is key 1 of the "aes_psk" channel
// fixture, so the fixture's session datagrams (the seed corpus) are valid inputs.
//
// Between inputs it keeps only the receive key, a constant; the session is made per
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/hex.h"
#include "transport/session.h"

namespace {

wxr::Secret<32> fixture_key1() {
  static constexpr char kHex[] = "d49f41602c5dad66124835a3a8cf3107726fa6aecc4bd516a4eb1413b3a48f46";
  wxr::Secret<32> k;
  if (!wxr::hex_decode_into(kHex, k.span(), wxr::HexCase::Lower)) std::abort();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  static const Secret<32> recv = fixture_key1();
  Session s(Suite{2}, Secret<32>{}, recv, 0x0102030405060708);
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const std::size_t len = (std::size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (len > size - pos) break;
    const ByteView d(data + pos, len);
    pos += len;
    const auto before = s.highest_received();
    const auto phase = s.recv_phase();
    auto o = s.open(d);
    if (o && o->plaintext.size() + session::kOverhead != d.size()) __builtin_trap();
    if (!o && (s.highest_received() != before || s.recv_phase() != phase)) __builtin_trap();
  }
  return 0;
}
