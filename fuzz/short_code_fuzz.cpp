// The short-code reader on arbitrary text; whatever it accepts must re-encode to
// a text that reads back to the same payload.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keys/code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto payload = wxr::code::decode(text);
  if (payload && wxr::code::decode(wxr::code::encode(*payload)) != payload) __builtin_trap();
  return 0;
}
