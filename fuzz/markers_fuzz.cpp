// Marker scanning over arbitrary file bytes, read in short pieces: never crashes,
// keeps its limits, and reports "APK" exactly when a signature is in the bytes
// (unless the list filled up first). The first byte sets the piece size.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "api/markers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::api;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] * 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t pos = 0;
  auto m =
      scan_markers([&](std::span<std::uint8_t> out) -> std::expected<std::size_t, std::error_code> {
        const std::size_t n = std::min({piece, out.size(), bytes.size() - pos});
        std::copy_n(bytes.data() + pos, n, out.data());
        pos += n;
        return n;
      });
  if (!m || m->size() > kMaxMarkers) __builtin_trap();
  for (std::size_t i = 0; i < m->size(); ++i) {
    const std::string& s = (*m)[i];
    if (std::count(m->begin(), m->end(), s) != 1) __builtin_trap();
    if (s != "APK" && !s.starts_with("ENTRY:")) __builtin_trap();
  }
  const bool signature = bytes.find("AndroidManifest.xml") != std::string_view::npos ||
                         bytes.find("classes.dex") != std::string_view::npos;
  const bool apk = std::find(m->begin(), m->end(), "APK") != m->end();
  if (apk && !signature) __builtin_trap();
  if (signature && !apk && m->size() < kMaxMarkers) __builtin_trap();
  return 0;
}
