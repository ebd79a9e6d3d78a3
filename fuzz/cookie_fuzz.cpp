// Cookie checks on a jar with fixed secrets: u64 time, a socket address record, a
// one-byte message length and the message, then the rest as the cookie. A refused
// cookie must be answered with one that the jar then admits.
//
// Keeps nothing between inputs. The jar and its counter random source are made per input.
#include <cstddef>
#include <cstdint>

#include "base/addr.h"
#include "base/wire.h"
#include "transport/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  wire::Reader r(ByteView(data, size));
  auto now = r.u64();
  if (!now) return 0;
  auto addr = addr::read_addr(r);
  if (!addr) return 0;
  auto len = r.u8();
  if (!len) return 0;
  auto msg = r.bytes(*len);
  if (!msg) return 0;
  const ByteView cookie = r.rest();

  CookieJar jar([n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
    std::fill(out.begin(), out.end(), ++n);
  });
  jar.set_armed(true);
  (void)jar.check(*now, *addr, *msg, cookie);
  Admission a = jar.admit(*now, *addr, *msg, cookie);
  if (!a.admitted() && !jar.admit(*now, *addr, *msg, ByteView(a.cookie)).admitted()) {
    __builtin_trap();
  }
  return 0;
}
