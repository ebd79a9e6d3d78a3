// Backup snapshots: the parser refuses or accepts without crashing, and what it
// accepts, written again, parses to the same records.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "base/wire.h"
#include "messaging/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  auto records = backup::parse_snapshot(ByteView(data, size));
  if (!records) return 0;
  wire::Writer w;
  w.put(as_bytes("WXKV"));
  for (const auto& r : *records) {
    if (r.key.size() > backup::kMaxKeyLen || r.value.size() > backup::kMaxValueLen)
      __builtin_trap();
    w.vbytes(as_bytes(r.key)).vbytes(r.value);
  }
  auto again = backup::parse_snapshot(w.bytes());
  if (!again || again->size() != records->size()) __builtin_trap();
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& a = (*records)[i];
    const auto& b = (*again)[i];
    if (a.key != b.key ||
        !std::equal(a.value.begin(), a.value.end(), b.value.begin(), b.value.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
