#pragma once
// The verification hash of a safety code.
#include <string_view>

#include "base/bytes.h"

namespace wxr::verify {

// BLAKE3 derive_key("wxr/v2/safety-attest") over the ASCII digits of text, every
// other character dropped: spaces or dashes a user types do not change it.
[[nodiscard]] ByteArray<32> attest_hash(std::string_view text);

}  // namespace wxr::verify
