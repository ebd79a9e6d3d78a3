#pragma once
// SFrame (RFC 9605) with the one suite AES_128_GCM_SHA256_128 (0x0004): the key
// schedule, the header codec and frame protection. Pure: no state beyond the key.
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/crypto.h"

namespace wxr::calls::sframe {

inline constexpr std::uint16_t kSuite = 0x0004;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSaltLen = 12;
inline constexpr std::size_t kMaxHeaderLen = 17;

struct Header {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
  std::size_t len = 0;  // bytes the header took, 1 to 17
};

// The header of KID and CTR, each field in the fewest bytes (values below 8 inside
// the config byte).
[[nodiscard]] Bytes encode_header(std::uint64_t kid, std::uint64_t ctr);
// The header at the front of bytes; nothing when it is empty or cut short. Extended
// fields that would fit the short form are taken as they stand.
[[nodiscard]] std::optional<Header> decode_header(ByteView bytes);

struct Opened {
  std::uint64_t kid = 0;  // as the header says: not compared with the key's own KID
  std::uint64_t ctr = 0;
  Bytes plaintext;
};

class SFrameKey;
namespace sframe_testing {
struct Material;
}

// The frame key and salt of one base key and KID. The KID is not kept: callers keep
// it beside the key. The 16-byte frame key lives only in the cipher state; the
// salt is zeroed when the key is dropped, moved from or assigned over, and the old
// cipher state is freed. A moved-from key may only be destroyed or assigned to. One
// object must not be used from two threads at once.
class SFrameKey {
 public:
  // RFC 9605 section 4.4.2: HKDF-SHA256 with an empty salt over the base key, info
  // "SFrame 1.0 Secret key " / "SFrame 1.0 Secret salt " || KID (8 bytes) || 00 04.
  // Total: any base key is taken, the empty one included; refusing short base keys
  // is the callers' business (the engine's call methods).
  [[nodiscard]] static SFrameKey derive(ByteView base_key, std::uint64_t kid);

  SFrameKey(SFrameKey&& other) noexcept;
  SFrameKey& operator=(SFrameKey&& other) noexcept;
  ~SFrameKey() = default;

  // header || ciphertext || tag, in one allocation; the header alone is the
  // associated data. The caller never uses one CTR twice under one key.
  [[nodiscard]] Bytes encrypt(std::uint64_t kid, std::uint64_t ctr, ByteView plaintext) const;
  // Nothing for a header that does not decode, a frame shorter than header + tag or
  // a tag that fails. An empty plaintext is allowed.
  [[nodiscard]] std::optional<Opened> decrypt(ByteView frame) const;

 private:
  SFrameKey(const Secret<16>& key, const Secret<kSaltLen>& salt);
  [[nodiscard]] ByteArray<crypto::kNonceLen> nonce(std::uint64_t ctr) const;
  [[nodiscard]] Bytes seal(std::uint64_t kid, std::uint64_t ctr, ByteView metadata,
                           ByteView plaintext) const;
  [[nodiscard]] std::optional<Opened> open(ByteView frame, ByteView metadata) const;

  crypto::Aes128GcmKey cipher_;
  Secret<kSaltLen> salt_;

  friend struct sframe_testing::Material;
};

namespace sframe_testing {
// Test seams. RFC 9605 puts metadata after the header in the associated data; this
// system never does, so its own vectors need these to be checked.
struct Material {
  Secret<16> key;
  Secret<kSaltLen> salt;
  // The key schedule that SFrameKey::derive runs.
  static Material derive(ByteView base_key, std::uint64_t kid);
  static ByteArray<crypto::kNonceLen> nonce(const SFrameKey& key, std::uint64_t ctr);
  static Bytes encrypt(const SFrameKey& key, std::uint64_t kid, std::uint64_t ctr,
                       ByteView metadata, ByteView plaintext);
  static std::optional<Opened> decrypt(const SFrameKey& key, ByteView frame, ByteView metadata);
};
}  // namespace sframe_testing

}  // namespace wxr::calls::sframe
