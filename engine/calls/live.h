#pragma once
// Live broadcasts: the signed invite and its "wxlive1:" text, the call seed and the
// call signing key made from it, the stage list and the children a relay can feed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/crypto.h"

namespace wxr::calls::live {

inline constexpr std::string_view kPrefix = "wxlive1:";
inline constexpr std::string_view kInviteLabel = "wxlive/v1/invite";
inline constexpr std::string_view kSeedLabel = "wxlive/v1/seed";
inline constexpr std::string_view kSeedContext = "wexmor live call seed v1";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kMaxMadeTitle = 120;  // bytes, titles made here
inline constexpr std::size_t kMaxTitle = 480;      // bytes, titles taken from others
inline constexpr std::size_t kBodyFixed = 91;      // the body without its title
inline constexpr std::size_t kSigLen = 64;
inline constexpr std::size_t kMaxDigits = 2 * (kBodyFixed + kMaxTitle + kSigLen);  // 1,270

struct LiveInvite {
  std::string title;  // UTF-8
  ByteArray<16> call_id{};
  ByteArray<32> host{};          // the host device's Ed25519 key; it signs the invite
  ByteArray<32> call_sig_pub{};  // signs the call's media and control messages
  std::uint64_t created = 0;     // Unix seconds
  ByteArray<64> sig{};

  struct Made;
  // A new invite with a random call id, and its call seed. The title is cleaned
  // (clean_title); created is the caller's clock in seconds.
  [[nodiscard]] static Made create(const crypto::Identity& host, std::string_view title,
                                   std::uint64_t created);
  // The same with the call id given (tests, and callers that draw it themselves).
  [[nodiscard]] static Made create(const crypto::Identity& host, std::string_view title,
                                   std::uint64_t created, const ByteArray<16>& call_id);

  // Version, call id, host, call key, created (u64), title length (u16), title;
  // big-endian. A title longer than 65,535 bytes is cut there (never made here).
  [[nodiscard]] Bytes body() const;
  // kPrefix then body || sig in lowercase hexadecimal.
  [[nodiscard]] std::string encode() const;
  // A verified invite, or nothing, never saying why. Blanks around the text are
  // trimmed; the prefix is case-sensitive; at most 1,270 digits of either case;
  // version 1; a title of at most 480 bytes of valid UTF-8 that the length matches
  // exactly; a strict signature by host. The title is not cleaned.
  [[nodiscard]] static std::optional<LiveInvite> decode(std::string_view text);
};

struct LiveInvite::Made {
  LiveInvite invite;
  Secret<32> seed;
};

// Drops control characters (U+0000-U+001F, U+007F-U+009F) and bytes that are not
// well-formed UTF-8, trims Unicode White_Space at both ends, then drops whole
// characters from the end until at most 120 bytes remain (no trim after that).
[[nodiscard]] std::string clean_title(std::string_view title);

// BLAKE3 derive-key (kSeedContext) over host's signature of kSeedLabel || call id.
// Deterministic: the host can compute it again at any time.
[[nodiscard]] Secret<32> call_seed(const crypto::Identity& host, const ByteArray<16>& call_id);
// The public key of util::Identity::from_seed(seed): Ed25519 from SHA-256(seed || 01).
[[nodiscard]] ByteArray<32> call_sig_pub(const Secret<32>& seed);

// The members on a broadcast's stage, in order. Lists built only through set hold
// no duplicates and at most kMax entries; ids compare as exact bytes.
struct Stage {
  static constexpr std::size_t kMax = 9;
  std::vector<std::string> members;

  // on: appends id unless present; false (nothing changed) when it would be a tenth.
  // off: removes every entry equal to id. True in every other case.
  bool set(std::string_view id, bool on);
};

struct TierChildren {
  std::string_view tier;  // "low", "sd", "hd"
  std::uint32_t children = 0;
};
// Children per tier for an upload of upload_kbps: floor(upload x 8 / 10) shared out
// at the tier's rate plus 64 kbps a child, at most 24, in the order low, sd, hd.
[[nodiscard]] std::array<TierChildren, 3> max_children(std::uint32_t upload_kbps);

}  // namespace wxr::calls::live
