// The shell's text decoders: header values (percent-decoding, the visible-text
// rule, the number readers) and deep-link payloads. Every decoded value must be
// well-formed UTF-8, and the number readers must agree with each other.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/app.h"
#include "desktop/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::desktop;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = urlencoding_decode(text);
  if (!is_utf8_text(decoded) || decoded.size() > 3 * text.size()) __builtin_trap();
  if (!is_utf8_text(utf8_lossy_text(text))) __builtin_trap();

  const Headers headers{{"X-Name", text}, {"x-id", text}};
  const auto visible = visible_header(headers, "x-name");
  const auto wide = header_u64(headers, "x-id");
  const auto narrow = header_u32(headers, "X-ID");
  if (wide && !visible) __builtin_trap();
  if (narrow && (!wide || *wide != *narrow)) __builtin_trap();
  if (wide && *wide <= UINT32_MAX && !narrow) __builtin_trap();

  for (const std::string& url : accepted_deep_links(text)) {
    if (url.size() > 4095 || url.find(':') == std::string::npos) __builtin_trap();
  }
  return 0;
}
