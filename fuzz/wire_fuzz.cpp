// Drives the wire Reader and read_addr with a script taken from the input itself:
// each byte picks the next read, the remaining bytes are what is read.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "base/addr.h"
#include "base/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t script_len = data[0] % 32;
  if (size < 1 + script_len) return 0;
  wxr::wire::Reader r(wxr::ByteView(data + 1 + script_len, size - 1 - script_len));
  for (std::size_t i = 0; i < script_len; ++i) {
    bool ok = true;
    switch (data[1 + i] % 9) {
      case 0:
        ok = r.varint().has_value();
        break;
      case 1:
        ok = r.vbytes(data[1 + i]).has_value();
        break;
      case 2:
        ok = r.vbytes(UINT64_MAX).has_value();
        break;
      case 3:
        ok = r.u8().has_value();
        break;
      case 4:
        ok = r.u16().has_value();
        break;
      case 5:
        ok = r.u32().has_value();
        break;
      case 6:
        ok = r.u64().has_value();
        break;
      case 7:
        ok = r.array<20>().has_value();
        break;
      default: {
        auto a = wxr::addr::read_addr(r);
        if (a) {
          wxr::wire::Writer w;
          wxr::addr::write_addr(w, *a);
          if (w.size() != (a->is_v4() ? 7u : 19u)) __builtin_trap();
        }
        ok = a.has_value();
      }
    }
    if (!ok) break;
  }
  return 0;
}
