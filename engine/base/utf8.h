#pragma once
// UTF-8 decoding: the engine's one strict decoder and one replacing decoder.
#include <cstddef>
#include <string>

#include "base/bytes.h"

namespace wxr::utf8 {

// One step of strict decoding at the front of non-empty bytes. A well-formed
// sequence gives its code point and length with ok set. Anything else (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a cut-off
// sequence) gives ok = false and len the length of its maximal ill-formed subpart
// (at least 1): the lead byte and those continuation bytes that could still have
// completed it.
struct Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool ok = false;
};
[[nodiscard]] Step decode(ByteView bytes);

// True when the bytes are well-formed UTF-8 (the empty text is).
[[nodiscard]] bool valid(ByteView bytes);

// The bytes as well-formed UTF-8: each maximal ill-formed subpart becomes one U+FFFD,
// the rest is copied unchanged.
[[nodiscard]] std::string replace_invalid(ByteView bytes);

}  // namespace wxr::utf8
