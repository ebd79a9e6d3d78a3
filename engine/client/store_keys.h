#pragma once
// The store keys of the client: every prefix and bare name, and the builders that
// join a prefix with lowercase hexadecimal ids. Every client module writes and
// reads its records through these, so the key texts exist once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/wire.h"
#include "messaging/log.h"

namespace wxr::client::keys {

// Device, account and profile.
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kRootAuto = "root_auto";
inline constexpr std::string_view kRootPrelink = "root.prelink";
// Linking: PSK ids of device-link invites (one byte), proposals of linked devices
// (BE64 created s, BE64 unlock s) and, on a new device, the inviter it waits for
// (32 bytes, BE64 deadline µs). Kept so that a restart on either side keeps a link.
inline constexpr std::string_view kLinkInvite = "linkinv/";
inline constexpr std::string_view kLinkProposal = "linkprop/";
inline constexpr std::string_view kLinkWait = "linkwait";
inline constexpr std::string_view kAccountList = "account/list";
inline constexpr std::string_view kView = "view/";
inline constexpr std::string_view kRevoked = "revoked/";
inline constexpr std::string_view kProfileName = "profile/name";
inline constexpr std::string_view kPushToken = "push/token";
// Contacts and peers.
inline constexpr std::string_view kContact = "contact/";
inline constexpr std::string_view kContactVersion = "cver/";
inline constexpr std::string_view kRequest = "req/";
inline constexpr std::string_view kBlocked = "blocked/";
inline constexpr std::string_view kPeerName = "pname/";
inline constexpr std::string_view kPeerRelay = "prelay/";
inline constexpr std::string_view kHelper = "helper";
inline constexpr std::string_view kPeerLast = "plast/";
inline constexpr std::string_view kPeerAddrs = "paddrs/";
inline constexpr std::string_view kPeerToken = "ptoken/";
inline constexpr std::string_view kLastRoutes = "lroutes";
inline constexpr std::string_view kVerified = "verif/";
inline constexpr std::string_view kVerifyAttest = "vatt/";
inline constexpr std::string_view kVerifyOut = "vout/";
inline constexpr std::string_view kKeyChanged = "kchg/";
inline constexpr std::string_view kIpVerified = "ipver/";
inline constexpr std::string_view kIpOk = "ipok/";
inline constexpr std::string_view kIpNear = "ipnear/";
// Invites and rendezvous.
inline constexpr std::string_view kInvite = "invite/";
inline constexpr std::string_view kMultiInvite = "minv/";
inline constexpr std::string_view kLobby = "lobby/";
inline constexpr std::string_view kExpectFrom = "rfrom/";
inline constexpr std::string_view kMainlineSeq = "mlseq/";
// Conversations.
inline constexpr std::string_view kLog = "log/";
inline constexpr std::string_view kOutState = "ostate/";
inline constexpr std::string_view kReadMark = "readmark/";
inline constexpr std::string_view kOutbox = "outbox/";
inline constexpr std::string_view kHistWant = "histwant";
inline constexpr std::string_view kMeta = "meta/";
// Groups.
inline constexpr std::string_view kGroup = "group/";
inline constexpr std::string_view kGroupName = "gname/";
inline constexpr std::string_view kGroupKeyPackage = "gkp/";
inline constexpr std::string_view kGroupLast = "glast/";
inline constexpr std::string_view kGroupSend = "gsend/";
inline constexpr std::string_view kGroupBase = "gbase/";
inline constexpr std::string_view kGroupLeft = "gleft/";
inline constexpr std::string_view kGroupRemoved = "gremoved/";
inline constexpr std::string_view kGroupInit = "ginit/";
inline constexpr std::string_view kGroupPolicy = "gpol/";
// Files.
inline constexpr std::string_view kShare = "share/";
inline constexpr std::string_view kDownload = "dl/";
inline constexpr std::string_view kDownloadMeta = "dlmeta/";
inline constexpr std::string_view kHold = "hold/";
inline constexpr std::string_view kHoldChunk = "holdc/";
// Network, routing and protection.
inline constexpr std::string_view kDhtNodes = "dht_nodes";
inline constexpr std::string_view kMainlineNodes = "ml_nodes";
inline constexpr std::string_view kAnchors = "anchors";
inline constexpr std::string_view kRelayBudget = "relay_budget";
inline constexpr std::string_view kOnionMode = "onion_mode";
inline constexpr std::string_view kOnionRelay = "onion_relay";
inline constexpr std::string_view kIpMode = "ip_mode";
inline constexpr std::string_view kIpMax = "ip_max";
inline constexpr std::string_view kIpProtectRetired = "ip_protect";
// Other modules' records in the same store.
inline constexpr std::string_view kSchema = "schema";
// Offline mailboxes: the first sealing of each deposited item.
inline constexpr std::string_view kMailSeal = "mbseal/";
// Receipts waiting for a peer's next connection.
inline constexpr std::string_view kHeldReceipt = "rcpt/";

// prefix followed by the id in lowercase hexadecimal.
[[nodiscard]] inline std::string key(std::string_view prefix, ByteView id) {
  std::string k(prefix);
  k += hex_lower(id);
  return k;
}
// "holdc/" + hex file id + "/" + the chunk index in decimal.
[[nodiscard]] inline std::string hold_chunk(const ByteArray<32>& file, std::uint64_t index) {
  return key(kHoldChunk, file) + "/" + std::to_string(index);
}
// "gremoved/" + hex group id + "/" + hex member key.
[[nodiscard]] inline std::string group_removed(const ByteArray<16>& group,
                                               const ByteArray<32>& member) {
  return key(kGroupRemoved, group) + "/" + hex_lower(member);
}
// "meta/" + the application's own key text.
[[nodiscard]] inline std::string meta(std::string_view app_key) {
  return std::string(kMeta) + std::string(app_key);
}
// "mbseal/" + hex peer + "/" + hex item id.
[[nodiscard]] inline std::string mail_seal(const ByteArray<32>& peer, const ByteArray<16>& item) {
  return key(kMailSeal, peer) + "/" + hex_lower(item);
}
// "rcpt/" + hex peer + "/" + hex receipt id.
[[nodiscard]] inline std::string held_receipt(const ByteArray<32>& peer,
                                              const ByteArray<16>& receipt) {
  return key(kHeldReceipt, peer) + "/" + hex_lower(receipt);
}
// The conversation-log record key (85 characters).
using wxr::log_key;

}  // namespace wxr::client::keys

namespace wxr::client {

// Exactly N bytes written as 2N hexadecimal digits of either case; nothing for
// anything else.
template <std::size_t N>
[[nodiscard]] std::optional<ByteArray<N>> bytes_from_hex(std::string_view text) {
  return hex_array<N>(text, HexCase::Either);
}

[[nodiscard]] inline std::optional<ByteArray<32>> crypto_id_from_hex(std::string_view text) {
  return bytes_from_hex<32>(text);
}
[[nodiscard]] inline std::optional<ByteArray<16>> conv_from_hex(std::string_view text) {
  return bytes_from_hex<16>(text);
}
[[nodiscard]] inline std::optional<ByteArray<16>> msg_id_from_hex(std::string_view text) {
  return bytes_from_hex<16>(text);
}

}  // namespace wxr::client

namespace wxr::invites {
[[nodiscard]] inline std::optional<ByteArray<16>> unhex16(std::string_view text) {
  return client::bytes_from_hex<16>(text);
}
}  // namespace wxr::invites
