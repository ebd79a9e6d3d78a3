// The recovery-word reader on arbitrary text (typed, pasted or scanned): whatever
// it accepts must encode back, in the language it names, to a phrase and a QR
// text that decode to the same key. The word helpers read the same text.
//
// Keeps nothing between inputs (the word lists are read-only once built).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/rkwords.h"

namespace rk = wxr::rkwords;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rk::lang_of(text);
  (void)rk::suggest(text, 4);
  for (const std::string_view word : rk::tokens(text)) (void)rk::find(rk::kEnglish, word);
  const auto decoded = rk::decode_detail(text);
  if (!decoded) return 0;
  if (decoded->lang >= rk::kLanguages) __builtin_trap();
  const auto again = rk::decode_detail(rk::qr(rk::encode(decoded->key, decoded->lang)));
  if (!again || again->key.array() != decoded->key.array() || again->lang != decoded->lang) {
    __builtin_trap();
  }
  return 0;
}
