#pragma once
// Offline mailboxes: the keys of one mailbox (box id, fetch key, seal key), the
// sealing of items, and the mailbox messages exchanged with a holder.
//
// A box id is a hash of a per-box Ed25519 auth public key, so a holder checks a
// signed fetch or acknowledgement against the box it names without knowing who
// owns it. Deposits are open to anyone; the node binds them to the depositor's
// address with a cookie before they reach the host.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "base/wire.h"
#include "base/addr.h"

namespace wxr::mailbox {

inline constexpr std::size_t kMaxSealed = 65536;    // sealed bytes of one item
inline constexpr std::size_t kMaxToken = 512;       // wake token
inline constexpr std::size_t kMaxAckIds = 1024;     // ids in one signed Ack
inline constexpr std::size_t kMaxFetchItems = 256;  // items in one fetch answer
inline constexpr std::uint64_t kClockWindow = 600;  // seconds either way, inclusive
inline constexpr std::uint64_t kWeekUs = 604'800'000'000;

using BoxId = ByteArray<32>;
using ItemId = ByteArray<16>;
using AuthKey = ByteArray<32>;
using Cookie16 = ByteArray<16>;

// Decoding failure of a mailbox message. The first three are the wire codec's
// codes (and wire_error gives them back as such); the others mark a message
// that is well-formed bytes but not a mailbox message.
enum class MbError : std::uint8_t {
  Truncated = 0,      // input ends inside a field (also empty input)
  Malformed = 1,      // a value out of range (a deposit status above 3)
  OverLimit = 3,      // a length or count over its maximum
  UnknownKind = 16,   // kind byte not 1 to 12
  TrailingBytes = 17  // bytes left after the last field
};
// The wire error an MbError stands for, or nothing for the mailbox-only causes.
[[nodiscard]] std::optional<WireError> wire_error(MbError e);

enum class DepositStatus : std::uint8_t { Stored = 0, TooLarge = 1, BoxFull = 2, NoRoom = 3 };

struct Item {
  ItemId id{};
  std::uint64_t expiry = 0;  // unix seconds
  Bytes sealed;              // at most kMaxSealed
  friend bool operator==(const Item&, const Item&) = default;
};

struct Deposit {
  BoxId box_id{};
  Item item;
  friend bool operator==(const Deposit&, const Deposit&) = default;
};
struct DepositReply {
  ItemId item_id{};
  DepositStatus status = DepositStatus::Stored;
  friend bool operator==(const DepositReply&, const DepositReply&) = default;
};
struct UnsignedFetch {
  BoxId box_id{};
  std::uint16_t max = 0;
  friend bool operator==(const UnsignedFetch&, const UnsignedFetch&) = default;
};
struct Items {
  std::vector<Item> items;
  friend bool operator==(const Items&, const Items&) = default;
};
struct UnsignedAck {
  BoxId box_id{};
  std::vector<ItemId> ids;
  friend bool operator==(const UnsignedAck&, const UnsignedAck&) = default;
};
struct UnsignedWake {
  BoxId box_id{};
  Bytes token;
  friend bool operator==(const UnsignedWake&, const UnsignedWake&) = default;
};
struct Fetch {
  AuthKey auth{};
  std::uint64_t time = 0;
  std::uint16_t max = 0;
  ByteArray<64> sig{};
  Cookie16 cookie{};  // not signed
  friend bool operator==(const Fetch&, const Fetch&) = default;
};
struct Ack {
  AuthKey auth{};
  std::uint64_t time = 0;
  std::vector<ItemId> ids;  // at most kMaxAckIds
  ByteArray<64> sig{};
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct RegisterWake {
  AuthKey auth{};
  std::uint64_t time = 0;
  Bytes token;  // at most kMaxToken
  ByteArray<64> sig{};
  friend bool operator==(const RegisterWake&, const RegisterWake&) = default;
};
struct CookieMsg {
  Cookie16 cookie{};
  friend bool operator==(const CookieMsg&, const CookieMsg&) = default;
};
struct DepositWithCookie {
  BoxId box_id{};
  Item item;
  Cookie16 cookie{};
  friend bool operator==(const DepositWithCookie&, const DepositWithCookie&) = default;
};
struct Clock {
  std::uint64_t time = 0;  // the holder's clock, unix seconds
  friend bool operator==(const Clock&, const Clock&) = default;
};

class MailboxHost;
// Called with a box's wake token when a deposit should wake its owner.
using WakeFn = std::function<void(ByteView token)>;

// One mailbox message. The variant's alternatives are in kind order: index + 1
// is the kind byte.
struct MbMsg {
  using Body = std::variant<Deposit, DepositReply, UnsignedFetch, Items, UnsignedAck, UnsignedWake,
                            Fetch, Ack, RegisterWake, CookieMsg, DepositWithCookie, Clock>;
  Body body;

  [[nodiscard]] std::uint8_t kind() const { return static_cast<std::uint8_t>(body.index() + 1); }

  [[nodiscard]] Bytes encode() const;
  // The whole input must be one message; nothing is partly decoded. Never
  // allocates more than the input's size.
  [[nodiscard]] static std::expected<MbMsg, MbError> decode(ByteView bytes);

  // The holder's side of one request (see messaging/mailbox_host.h): the reply,
  // or nothing. source is the requester's address, given by the node only for
  // cookie-verified deposits; now is unix seconds.
  [[nodiscard]] static std::optional<MbMsg> serve_from(const MbMsg& request, MailboxHost& host,
                                                       std::uint64_t now,
                                                       const std::optional<SocketAddr>& source,
                                                       const WakeFn& wake);

  friend bool operator==(const MbMsg&, const MbMsg&) = default;
};

// The bytes a request's auth key signs: "wxr/v2/mbox-req", kind, time (BE64),
// then the payload (Fetch: max as BE16; Ack: the ids back to back; RegisterWake:
// the token).
[[nodiscard]] Bytes request_bytes(std::uint8_t kind, std::uint64_t time, ByteView payload);
// Whether a signed request's signature verifies under its auth key. False for
// every other kind.
[[nodiscard]] bool verify_request(const MbMsg& request);
// The box id of an auth public key: BLAKE3 derive_key "wxr/v2/mbox-id".
[[nodiscard]] BoxId box_id_v2(const AuthKey& auth_public);

// The keys of one mailbox. Movable, not copyable; secrets wipe themselves.
struct BoxKeys {
  Secret<32> fetch_key;  // whoever holds it may fetch and acknowledge
  BoxId box_id{};        // the box's public name at holders
  Secret<32> seal_key;   // item keys are made from it

  // secret: the pair's shared 32 bytes; a and b: the two parties' 32-byte ids in
  // the order both sides use (swapping them names another box).
  [[nodiscard]] static BoxKeys derive(const Secret<32>& secret, const ByteArray<32>& a,
                                      const ByteArray<32>& b);
  // The keys of one epoch (callers use the week: unix µs / kWeekUs). The fetch key
  // and box id change per epoch; the seal key does not.
  [[nodiscard]] static BoxKeys derive_epoch(const Secret<32>& secret, const ByteArray<32>& a,
                                            const ByteArray<32>& b, std::uint64_t epoch);

  // ChaCha20-Poly1305 under a key made from seal_key and the item id, zero nonce,
  // the id as associated data. Output is plaintext length + 16.
  [[nodiscard]] static Bytes seal(const BoxKeys& keys, const ItemId& id, ByteView plaintext);
  // The plaintext, or nothing when the item was not sealed for this box and id.
  [[nodiscard]] static std::optional<Bytes> open(const BoxKeys& keys, const ItemId& id,
                                                 ByteView sealed);

  // The auth public key made from a fetch key.
  [[nodiscard]] static AuthKey auth_public(const Secret<32>& fetch_key);
  // A signed Fetch (kind 7) with a zero cookie; the caller sets the cookie it holds.
  [[nodiscard]] static MbMsg fetch_req(const Secret<32>& fetch_key, std::uint64_t time,
                                       std::uint16_t max_items);
  // A signed Ack (kind 8); nothing for more than kMaxAckIds ids (split them).
  [[nodiscard]] static std::optional<MbMsg> ack_req(const Secret<32>& fetch_key, std::uint64_t time,
                                                    std::span<const ItemId> ids);
  // A signed RegisterWake (kind 9); nothing for a token over kMaxToken bytes.
  [[nodiscard]] static std::optional<MbMsg> wake_req(const Secret<32>& fetch_key,
                                                     std::uint64_t time, ByteView token);
};

}  // namespace wxr::mailbox
