#pragma once
// The outer form of node datagrams: the kind table with each kind's minimum body
// length, the handshake datagram layouts, the PSK tag and the handshake prologue.
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::node {

namespace kind {
inline constexpr std::uint8_t kMsg1 = 0x01;
inline constexpr std::uint8_t kMsg2 = 0x02;
inline constexpr std::uint8_t kMsg3 = 0x03;
inline constexpr std::uint8_t kCookie = 0x04;
inline constexpr std::uint8_t kMsg1Cookie = 0x05;
inline constexpr std::uint8_t kRefusal = 0x06;
inline constexpr std::uint8_t kSession = 0x10;
inline constexpr std::uint8_t kDht = 0x20;
inline constexpr std::uint8_t kRelay = 0x30;
inline constexpr std::uint8_t kPunch = 0x40;
}  // namespace kind

inline constexpr std::size_t kPrefixLen = 2;
inline constexpr std::size_t kIdLen = 8;
inline constexpr std::size_t kNonceLen = 16;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kCookieLen = 16;
inline constexpr std::size_t kPskIdLen = 16;
inline constexpr std::size_t kPskLen = 32;
// Body offsets of message 1: id, nonce, tag, then (kind 0x05) the cookie.
inline constexpr std::size_t kMsg1Header = kIdLen + kNonceLen + kTagLen;    // 40
inline constexpr std::size_t kMsg1CookieHeader = kMsg1Header + kCookieLen;  // 56
inline constexpr std::size_t kMsg2Header = 2 * kIdLen;                      // 16
inline constexpr std::size_t kRelayHeader = 1 + 32;                         // 33

// Refusal reasons and the words each side reports.
enum class RefuseReason : std::uint8_t { UsedUp = 1, Expired = 2, Busy = 3 };

using PskId = ByteArray<kPskIdLen>;

// The minimum body length of a kind in the table, or nothing for a kind outside it.
[[nodiscard]] std::optional<std::size_t> min_body(std::uint8_t kind);

// True when the datagram has the version byte, a kind of the table and at least that
// kind's minimum body (for session packets also a key-phase byte of 0 or 1). The
// cheap check every datagram passes before anything else looks at it.
[[nodiscard]] bool well_formed(ByteView datagram);

// The big-endian u64 at offset (the caller has checked the length).
[[nodiscard]] std::uint64_t read_id(ByteView bytes, std::size_t offset);

// The first 16 bytes of hkdf("wxr/v2/psk-tag", psk, nonce).
[[nodiscard]] ByteArray<kTagLen> psk_tag(const Secret<32>& psk, ByteView nonce);

// A handshake id's top 32 bits name its PSK for the hour, so that the responder
// finds the PSK with one tag computation instead of one per installed PSK; the low
// 32 bits stay random. The hint is the first 4 bytes (big-endian) of
// hkdf("wxr/v2/psk-hint", psk, hour as u64 BE), hour = engine time / kHintEpoch.
inline constexpr std::uint64_t kHintEpoch = 3'600'000'000;
[[nodiscard]] std::uint32_t psk_hint(const Secret<32>& psk, std::uint64_t hour);

// "wxr/v1/prologue" followed by the PSK id: 31 bytes.
[[nodiscard]] Bytes handshake_prologue(const PskId& psk_id);

// 0x01 0x06, the initiator id, the reason byte.
[[nodiscard]] Bytes refusal(std::uint64_t initiator_id, RefuseReason reason);

// 0x01 0x04, the initiator id, the cookie.
[[nodiscard]] Bytes cookie_challenge(std::uint64_t initiator_id, ByteView cookie);

// The message-1 datagram rebuilt to carry a cookie (kind 0x05), from a stored kind
// 0x01 or 0x05 datagram; nothing when the stored body is shorter than 40 bytes.
[[nodiscard]] std::optional<Bytes> with_cookie(ByteView stored, ByteView cookie);

// The word the initiator reports for a refusal reason: "used_up", "expired", "busy".
[[nodiscard]] std::optional<std::string_view> peer_refusal_word(std::uint8_t reason);

}  // namespace wxr::node
