// The QR scan as the command reads it: the first line is the "x-width" header, the
// second "x-height", the rest the grey picture. Any text read must be UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/commands.h"
#include "desktop/recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::desktop;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in]() {
    const std::size_t nl = in.find('\n');
    const std::string_view l = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return std::string(l);
  };
  const Headers headers{{"x-width", line()}, {"x-height", line()}};
  const auto w = header_u64(headers, "x-width");
  const auto h = header_u64(headers, "x-height");
  if (!w || !h) return 0;
  const auto* body = reinterpret_cast<const std::uint8_t*>(in.data());
  const auto text = qr_scan_grey(*w, *h, {body, in.size()});
  if (text && !is_utf8_text(*text)) __builtin_trap();
  return 0;
}
