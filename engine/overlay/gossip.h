#pragma once
// Gossip among a group's devices: the gossip message peers exchange (`Msg`, one
// variant per tag) and the signed payload it carries (`Signed`), bound to its
// author's Ed25519 key and a 16-byte group id. A payload's 64-bit id is derived
// from its signature and author, so no relay can attach a valid payload to
// another id or alter one without breaking the signature.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "base/wire.h"

namespace wxr::gossip {

inline constexpr std::string_view GOSSIP_LABEL = "wxr/v1/gossip";
inline constexpr std::uint8_t kMsgVersion = 1;
// Largest payload of a Signed, and largest tag-8 payload of a Msg.
inline constexpr std::size_t kMaxPayload = 262'144;
inline constexpr std::size_t kMaxValues = 64;   // tags 6 and 7
inline constexpr std::size_t kMaxPairs = 1024;  // tag 14
// Signed's fixed part: key, group id, signature (the length varint comes on top).
inline constexpr std::size_t kSignedOverhead = 32 + 16 + 64;
// Largest Signed payload whose encoding still fits a tag-8 message (its length
// takes a 4-byte varint).
inline constexpr std::size_t kMaxSignedInMsg = kMaxPayload - kSignedOverhead - 4;

using GroupId = ByteArray<16>;

struct Msg;

// An author-signed payload bound to a group.
struct Signed {
  Bytes bytes;
  ByteArray<32> public_key{};
  GroupId group_id{};
  ByteArray<64> signature{};

  // Signs GOSSIP_LABEL || public key || group id || payload with key. A payload
  // above kMaxSignedInMsg signs but cannot travel in a Msg (Msg::encode refuses it).
  [[nodiscard]] static Signed sign(const crypto::Identity& key, const GroupId& group_id,
                                   ByteView payload);
  // Strict Ed25519 verification of the signature under public_key.
  [[nodiscard]] bool verify() const;
  // The first 8 bytes, big-endian, of BLAKE3(signature || public key).
  [[nodiscard]] std::uint64_t mid() const;

  // key (32), group id (16), varint length and payload, signature (64).
  [[nodiscard]] Bytes encode() const;
  // Truncated for input under 48 bytes or a payload or signature cut short;
  // Invalid for a payload length above kMaxPayload; Malformed for trailing bytes.
  [[nodiscard]] static wire::Result<Signed> decode(ByteView bytes);

  // The payload of a data message, when it decodes as a Signed, its mid() is the
  // message's id and its signature verifies (checked in that order, cheapest
  // first); nothing for any other tag or any failure.
  [[nodiscard]] static std::optional<Signed> from_msg(const Msg& m);

  friend bool operator==(const Signed&, const Signed&) = default;
};

// The bodies by tag. What each means belongs to the group logic that sends them;
// here they are named by tag and their fields by width.
namespace msg {
struct Tag1 {
  friend bool operator==(const Tag1&, const Tag1&) = default;
};
struct Tag2 {
  std::uint32_t u32 = 0;
  std::uint8_t u8 = 0;
  friend bool operator==(const Tag2&, const Tag2&) = default;
};
struct Tag3 {
  bool flag = false;
  friend bool operator==(const Tag3&, const Tag3&) = default;
};
struct Tag4 {
  bool flag = false;
  friend bool operator==(const Tag4&, const Tag4&) = default;
};
struct Tag5 {
  friend bool operator==(const Tag5&, const Tag5&) = default;
};
struct Tag6 {
  std::uint32_t u32 = 0;
  std::uint8_t u8 = 0;
  std::vector<std::uint32_t> values;  // at most kMaxValues travel
  friend bool operator==(const Tag6&, const Tag6&) = default;
};
struct Tag7 {
  std::vector<std::uint32_t> values;  // at most kMaxValues travel
  friend bool operator==(const Tag7&, const Tag7&) = default;
};
// The data message: a Signed payload under its id, with a hop count.
struct Data {
  std::uint64_t id = 0;
  std::uint16_t hop = 0;
  Bytes payload;  // the wire form of a Signed
  friend bool operator==(const Data&, const Data&) = default;
};
struct Tag9 {
  std::uint64_t u64 = 0;
  std::uint16_t u16 = 0;
  friend bool operator==(const Tag9&, const Tag9&) = default;
};
struct Tag10 {
  std::uint64_t u64 = 0;
  friend bool operator==(const Tag10&, const Tag10&) = default;
};
struct Tag11 {
  friend bool operator==(const Tag11&, const Tag11&) = default;
};
struct Tag12 {
  std::uint64_t u64 = 0;
  friend bool operator==(const Tag12&, const Tag12&) = default;
};
struct Tag13 {
  std::uint64_t u64 = 0;
  friend bool operator==(const Tag13&, const Tag13&) = default;
};
struct Pair {
  std::uint64_t u64 = 0;
  std::uint16_t u16 = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};
struct Tag14 {
  std::vector<Pair> pairs;  // at most kMaxPairs travel
  friend bool operator==(const Tag14&, const Tag14&) = default;
};
}  // namespace msg

// A gossip message: version 1, the tag, then the tag's big-endian body.
struct Msg {
  // Alternative i holds tag i + 1.
  using Body = std::variant<msg::Tag1, msg::Tag2, msg::Tag3, msg::Tag4, msg::Tag5, msg::Tag6,
                            msg::Tag7, msg::Data, msg::Tag9, msg::Tag10, msg::Tag11, msg::Tag12,
                            msg::Tag13, msg::Tag14>;
  Body body;

  [[nodiscard]] std::uint8_t tag() const { return static_cast<std::uint8_t>(body.index() + 1); }

  // The wire form. Lists longer than their cap are cut to their first 64 values
  // (tags 6, 7) or 1,024 pairs (tag 14); flags are written as 1 or 0. Invalid for
  // a data payload above kMaxPayload, which no receiver would take; nothing else
  // fails.
  [[nodiscard]] wire::Result<Bytes> encode() const;
  // Truncated for a message cut short (under 2 bytes, under its tag's size, or a
  // list or payload that ends early); Malformed for a version other than 1, a tag
  // outside 1..14, a count over its cap or bytes after the body; Invalid for a data
  // payload length above kMaxPayload. A flag is true exactly when its byte is 1.
  [[nodiscard]] static wire::Result<Msg> decode(ByteView bytes);

  friend bool operator==(const Msg&, const Msg&) = default;
};

// The data message that carries s under its id with the given hop count.
[[nodiscard]] Msg data_msg(const Signed& s, std::uint16_t hop);

}  // namespace wxr::gossip
