#pragma once
// Communities: an owner-signed, versioned record that groups channels under a name
// and names one of them as its announcement channel.
//
// Record: community id 16, owner 32, version 8, vbytes name (UTF-8, at most 400
// bytes, shortest-form length), channel count 2 (at most 100), count ids of 16,
// announce id 16, signature 64. The signature covers "wxr/v1/community" followed by
// every field before it. Bytes after the signature are not looked at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "base/wire.h"
#include "messaging/channel.h"

namespace wxr::channel {

using CommunityId = ByteArray<16>;

inline constexpr std::size_t kMaxCommunityName = 400;  // bytes
inline constexpr std::size_t kMaxCommunityChannels = 100;
inline constexpr std::string_view kCommunityLabel = "wxr/v1/community";

struct Community {
  std::string name;
  std::vector<ChannelId> channels;
  CommunityId id{};
  Key owner{};
  std::uint64_t version = 0;
  ChannelId announce{};
  Signature signature{};

  // A fresh random id, the name cut to 80 characters, version 1, signed. Nothing
  // for more than 100 channels (the record could not be decoded).
  [[nodiscard]] static std::optional<Community> create(const crypto::Identity& owner,
                                                       std::string_view name,
                                                       std::vector<ChannelId> channels,
                                                       const ChannelId& announce);
  // The same record with the new channel list and version + 1, signed again. Nothing
  // for more than 100 channels, a signer other than the record's owner, or a version
  // already at its maximum.
  [[nodiscard]] static std::optional<Community> edit(const Community& current,
                                                     const crypto::Identity& owner,
                                                     std::vector<ChannelId> channels);
  // True only for the same id and owner, a greater version, and a candidate that
  // verifies.
  [[nodiscard]] static bool newer(const Community& current, const Community& candidate);
  // False for more than 100 channels or a name over 400 bytes; else the strict
  // Ed25519 check under the record's owner key.
  [[nodiscard]] bool verify() const;
  [[nodiscard]] Bytes encode() const;
  // Truncated: below 56 bytes or anything cut short. Invalid: a name over 400 bytes
  // or more than 100 channels. Malformed: a name not UTF-8, a non-shortest length.
  [[nodiscard]] static wire::Result<Community> decode(ByteView in);
  [[nodiscard]] Bytes signed_bytes() const;
  friend bool operator==(const Community&, const Community&) = default;
};

}  // namespace wxr::channel
