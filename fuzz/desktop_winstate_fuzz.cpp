// The window-state reader over any file text and one monitor taken from the first
// 16 bytes: an accepted placement always lies within the limits it checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "desktop/winstate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::desktop;
  Rect m{0, 0, 1920, 1080};
  if (size >= 16) {
    std::memcpy(&m.x, data, 4);
    std::memcpy(&m.y, data + 4, 4);
    std::memcpy(&m.width, data + 8, 4);
    std::memcpy(&m.height, data + 12, 4);
  }
  const Rect monitors[] = {m};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view t : {text, size >= 16 ? text.substr(16) : text}) {
    const auto p = winstate::placement(t, monitors);
    if (!p) continue;
    if (p->size.width < 480 || p->size.width > 10000) __builtin_trap();
    if (p->size.height < 360 || p->size.height > 10000) __builtin_trap();
    if (std::int64_t{p->position.y} < m.y) __builtin_trap();
  }
  return 0;
}
