// The media proxy's reassembly on peer input: records [length (2 bytes)][datagram]
// go through one table, which never holds more than 65 partials and never returns
// more than 4 fragment bodies' worth of a record's bytes. The input's first 4,400
// bytes must also survive fragments and reassembly in any rotation of their order.
#include <cstddef>
#include <cstdint>

#include "calls/media.h"

namespace {

using namespace wxr;
using namespace wxr::calls::media;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reassembly t;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t len = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t take = std::min(len, size - at);
    const auto got = reassemble(t, ByteView(data + at, take));
    at += take;
    if (t.partials.size() > kMaxPartials + 1) __builtin_trap();
    if (got && got->size() > kMaxFragments * 65536) __builtin_trap();
  }

  if (size == 0) return 0;
  const ByteView msg(data, std::min(size, kMaxMessage));
  const std::uint16_t id = static_cast<std::uint16_t>(size * 2654435761u);
  const auto frags = fragments(id, msg);
  Reassembly fresh;
  std::optional<Bytes> whole;
  for (std::size_t k = 0; k < frags.size(); ++k) {
    const auto r = reassemble(fresh, frags[(k + data[0]) % frags.size()]);
    if (r && k + 1 != frags.size()) __builtin_trap();
    if (r) whole = r;
  }
  if (!whole || !std::equal(whole->begin(), whole->end(), msg.begin(), msg.end())) __builtin_trap();
  return 0;
}
