#pragma once
// The relay tree's control messages: the byte frame 0x09 || compact JSON object, the
// signed stage card carried down the tree, the X25519 link key of a parent and a
// child, and the sealed blob in which a parent hands its child the media keys.
// Everything is a pure function of its arguments except Dh::random and seal_keys,
// which read the OS random source.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "calls/chain.h"
#include "keys/crypto.h"

namespace wxr::calls::edgewire {

inline constexpr std::uint8_t kKind = 0x09;
inline constexpr std::uint32_t kMaxHop = 1000;
inline constexpr std::uint32_t kMaxSpare = 100000;
inline constexpr std::string_view kLinkInfo = "wexmor-edge-link|";
inline constexpr std::string_view kKeysAd = "keys";
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kMinSealed = kNonceLen + crypto::kTagLen;  // 40

// A signed stage as it travels between nodes: the body text and its signature
// (standard base64). Only its shape is known here; the node verifies it.
struct Card {
  std::string c;
  std::string s;
  friend bool operator==(const Card&, const Card&) = default;
};

// Media keys by epoch, then by key id, both ascending. The key bytes are secret.
using KeyIds = std::map<std::uint64_t, SecretBytes>;
using EpochKeys = std::map<std::int64_t, KeyIds>;

[[nodiscard]] EpochKeys clone_keys(const EpochKeys& keys);
// Same epochs, same key ids, same bytes (not constant-time: for tests and for
// telling whether keys changed).
[[nodiscard]] bool same_keys(const EpochKeys& a, const EpochKeys& b);
// Keys over all epochs.
[[nodiscard]] std::size_t key_count(const EpochKeys& keys);

using Chain = std::vector<chain::SuccCert>;

// One control message. Decoded fields are what the reader made of the peer's JSON
// (numbers clamped, flags true only for JSON true); nothing is checked beyond shape.
struct Msg {
  struct Hello {
    std::string d;  // base64 X25519 public value
    std::uint32_t hop = 0;
    bool low = false;
    bool fo = false;  // failing over
  };
  struct Welcome {
    bool a = false;  // admitted to an audio slot
    std::optional<edgewire::Card> card;
    std::optional<Chain> chain;
    std::string d;
    std::string keys;  // sealed blob
    bool low = false;
    std::vector<std::string> sb;
    std::vector<std::string> up;
  };
  struct Redirect {
    std::vector<std::string> to;
  };
  struct Keys {
    std::string keys;
  };
  struct Card {
    edgewire::Card card;
    std::optional<Chain> chain;
  };
  struct Up {
    std::vector<std::string> sb;
    std::vector<std::string> up;
  };
  struct Beat {
    bool lo = false;
    std::uint32_t spare = 0;
  };
  struct Bye {};

  using Body = std::variant<Hello, Welcome, Redirect, Keys, Card, Up, Beat, Bye>;
  Body body;

  template <typename Kind>
  requires std::is_constructible_v<Body, Kind&&> Msg(Kind&& kind)
      : body(std::forward<Kind>(kind)) {}  // NOLINT: a message of one kind

  template <typename Kind>
  [[nodiscard]] const Kind* as() const {
    return std::get_if<Kind>(&body);
  }

  // 0x09 then the compact JSON object, keys in byte order; optional flags and fields
  // only when true or present. Cannot fail.
  [[nodiscard]] Bytes encode() const;
  // Nothing for an empty frame, one longer than maximum, another kind byte, a rest
  // that is not one JSON object, an unknown "t", or a kind's required field missing
  // or of the wrong type.
  [[nodiscard]] static std::optional<Msg> decode(ByteView bytes, std::size_t maximum);
};

// The strings of a JSON array of strings, in order; nothing for a missing value, a
// non-array or any non-string element.
[[nodiscard]] std::optional<std::vector<std::string>> strs(const nlohmann::json* value);

// One node's X25519 key pair for one broadcast. Not copyable; the secret wipes
// itself when the pair is dropped or moved from.
class Dh {
 public:
  // 32 bytes from the OS random source.
  [[nodiscard]] static Dh random();
  // Takes the secret over (the caller's value is wiped by the move).
  [[nodiscard]] static Dh from_secret(Secret<32> secret);

  [[nodiscard]] const ByteArray<32>& public_key() const { return public_; }

  // HKDF-SHA256 with salt first || second over X25519(own secret, peer), info
  // kLinkInfo || label. Both ends salt child public || parent public, so a parent
  // passes (peer, own) and a child (own, peer). Nothing when peer is not 32 bytes or
  // is a low-order point (the shared value would be all zero and carry no secret):
  // such a peer gets no link. The shared value and the PRK are wiped.
  [[nodiscard]] std::optional<Secret<32>> link_key(ByteView peer, ByteView first, ByteView second,
                                                   std::string_view label) const;

 private:
  explicit Dh(Secret<32> secret);
  crypto::DhSecret secret_;
  ByteArray<32> public_;
};

// base64(nonce || XChaCha20-Poly1305(link, nonce, "keys", key list JSON)) with a
// random nonce. The plaintext is wiped afterwards.
[[nodiscard]] std::string seal_keys(const Secret<32>& link, const EpochKeys& keys);
// The same with the nonce given (tests and benchmarks).
[[nodiscard]] std::string seal_keys(const Secret<32>& link, const EpochKeys& keys,
                                    const ByteArray<kNonceLen>& nonce);
// The keys in a sealed blob, or nothing: bad base64, fewer than 40 bytes, a tag that
// fails, or a key list that is not an array of {"e": integral number, "k": [[key id
// >= 0, base64], ...]}. "e" saturates to the 64-bit range; later duplicates replace.
[[nodiscard]] std::optional<EpochKeys> open_keys(const Secret<32>& link, std::string_view text);

}  // namespace wxr::calls::edgewire
