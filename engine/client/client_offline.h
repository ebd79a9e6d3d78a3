#pragma once
// Offline mailboxes at the client: the bookkeeping of deposits in flight and of
// fetches sent, and the ranking of holder addresses per box. The operations are
// Client members (client_offline.cpp); these are their value types and constants.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/addr.h"
#include "base/bytes.h"
#include "messaging/log.h"
#include "messaging/mailbox.h"

namespace wxr::client {

namespace mail {
inline constexpr std::size_t kMaxEnvelope = 1100;    // encoded, before sealing
inline constexpr std::uint64_t kItemLife = 604'800;  // seconds asked of holders
inline constexpr std::size_t kDepositHolders = 5;
inline constexpr std::size_t kFetchHolders = 4;
inline constexpr std::uint16_t kFetchItems = 4;
inline constexpr std::uint64_t kFirstRetry = 1'000'000;
inline constexpr std::uint32_t kMaxSends = 8;
inline constexpr std::uint64_t kConnectedDelay = 5'000'000;
inline constexpr std::uint64_t kWakeSpacing = 60'000'000;
inline constexpr std::size_t kPruneRegistryAt = 4097;
inline constexpr std::size_t kClearRegistryAt = 8193;
inline constexpr std::uint64_t kRegistryAge = 60'000'000;
inline constexpr std::size_t kMaxCookies = 1024;
inline constexpr std::int64_t kMaxOffset = 2'592'000;
inline constexpr std::size_t kRefetchAt = 4;
// How often the stored first seals of deposits are checked for records to drop.
inline constexpr std::uint64_t kSealSweep = 60'000'000;
}  // namespace mail

// Reply blocks kept per contact: each is single-use, and a few cover the receipts
// of the messages in flight.
inline constexpr std::size_t kReplyBlocksPerPeer = 8;

using MailMark = std::pair<MessageId, ByteArray<32>>;

// One deposit request sent to one holder.
struct MbInflight {
  SocketAddr holder;
  mailbox::MbMsg message;  // as last sent
  std::uint64_t deadline = 0;
  std::uint32_t attempts = 0;
  // The outbox item this deposit is for; only the first holder's entry has it.
  std::optional<MailMark> mark;
};

// One fetch request sent.
struct MbFetch {
  ByteArray<32> peer{};
  std::uint64_t epoch = 0;
  std::uint64_t sent = 0;
};

// The text an address is ranked by: "a.b.c.d:port" (IPv4-mapped addresses too) or
// "[v6]:port", without a scope.
[[nodiscard]] std::string holder_text(const SocketAddr& a);
// BLAKE3 keyed by the box id over holder_text: holders rank ascending by it.
[[nodiscard]] ByteArray<32> holder_score(const mailbox::BoxId& box, const SocketAddr& a);

}  // namespace wxr::client
