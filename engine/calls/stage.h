#pragma once
// Signed stages of a live call: the list of what is on stage, as a JSON body signed
// by the call's root key or by a key its succession chain authorises. Pure
// functions; nothing is kept between calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "calls/chain.h"

namespace wxr::calls::stage {

inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::string_view kLabel = "wexmor-stage|";

// One entry of "p": the first three elements of its array (text, whole number,
// text), as the stage's signer wrote them.
using StageEntry = std::tuple<std::string, std::uint64_t, std::string>;

struct StageBody {
  std::string m;               // the meeting id
  std::string h;               // key id of the stage's signer
  std::vector<StageEntry> p;   // at most kMaxEntries
  std::vector<std::string> r;  // at most kMaxEntries; absent reads as empty
  std::uint64_t v = 0;
};

// The stage in body, or nothing. body must be one UTF-8 JSON document whose top
// level is an object with "m" and "h" texts, "p" an array of at most 32 arrays of at
// least three elements (a text, a whole number of 0 or more, a text; further
// elements ignored), "r" absent or an array of at most 32 texts, and "v" a whole
// number of 0 or more. Whole numbers may be written as floats without a fraction
// (3.0); one above the 64-bit range reads as the largest 64-bit value.
[[nodiscard]] std::optional<StageBody> parse_body(std::string_view body);

// The stage when sig (standard base64 of 64 bytes) is a strict Ed25519 signature
// of kLabel || body, exactly as received, for meeting_id; otherwise nothing. The
// key that must have signed: signer when given; else, with a non-empty chain that
// verifies from root_key, the key the chain authorises under the body's "h"; else
// (an empty chain) root_key, whatever "h" says. Keys of any length are taken and
// fail verification unless they are 32 bytes.
[[nodiscard]] std::optional<StageBody> verify_stage(std::string_view body, std::string_view sig,
                                                    std::string_view meeting_id, ByteView root_key,
                                                    std::span<const chain::SuccCert> chain = {},
                                                    std::optional<ByteView> signer = std::nullopt);

}  // namespace wxr::calls::stage
