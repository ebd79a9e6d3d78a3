#pragma once
// Offline mailboxes at the client: deposits in flight, fetches sent, holder
// cookies and the clock offset, the ranking of holder addresses per box, and the
// operations on them. Only Offline changes its tables; others read them through
// tables().
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "client/context.h"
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

class Offline {
 public:
  using Id16 = ByteArray<16>;
  using Id32 = ByteArray<32>;

  // None of it is persisted.
  struct Tables {
    std::map<Id32, MbInflight> mb_inflight;  // by request id
    std::map<Id32, MbFetch> mb_fetches;      // the fetch registry, by request id
    std::map<MailMark, std::uint64_t> mb_pending_since;
    std::map<SocketAddr, mailbox::Cookie16> mb_cookies;
    std::map<Id32, std::uint64_t> mb_last_wakes;
    std::int64_t mb_clock_offset = 0;  // seconds, holder minus local
    std::uint64_t mb_next_fetch = 0;
    std::uint64_t mb_next_sweep = 0;
    // Outbox items (message, peer) left at holders.
    std::set<MailMark> deposited;
  };

  // At most max holders for box: explicit first, then (unless exclude) the
  // configured relay, then the DHT's relays ranked by holder_score; an address is
  // listed once.
  [[nodiscard]] std::vector<SocketAddr> mb_holders(std::uint64_t now, const mailbox::BoxId& box,
                                                   const std::optional<SocketAddr>& explicit_holder,
                                                   std::size_t max, bool exclude) const;
  // Leaves the encoded envelope for peer at up to 5 holders under item; silent
  // when the gate is closed, peer is no usable contact, the envelope is over 1,100
  // bytes or no holder is known. The first sealing of each (peer, item) is kept and
  // sent again on every later deposit of that item. mark: the outbox item, entered
  // in the deposited set.
  void deposit_mail(std::uint64_t now, const Id32& peer, const Id16& item, ByteView envelope,
                    const std::optional<MailMark>& mark);
  // The message with the cookie holder last handed out (deposits and fetches only).
  [[nodiscard]] mailbox::MbMsg with_cookie(const SocketAddr& holder, mailbox::MbMsg msg) const;
  // The fetch pass, when due: three weeks' boxes of every unconnected contact.
  void fetch_mail(std::uint64_t now);
  // The next fetch becomes due now.
  void fetch_mail_now(std::uint64_t now);
  // The steps of the timer pass: deposit retransmission, then (after dialing) the
  // fetch pass and the deposits for connected and unreachable peers.
  void retransmit_deposits(std::uint64_t now);
  void deposit_connected(std::uint64_t now);
  // A holder's reply to the request named by request.
  void on_mailbox_reply(std::uint64_t now, const SocketAddr& holder, const mailbox::MbMsg& reply,
                        const Id32& request);
  // Whether mailbox requests may leave (they show the holder this device's address).
  [[nodiscard]] bool mail_gate_open() const;
  [[nodiscard]] bool deposited(const MailMark& mark) const { return t_.deposited.contains(mark); }
  // The earliest retransmission, connected-peer deposit or fetch.
  [[nodiscard]] std::optional<std::uint64_t> deadline() const;

  [[nodiscard]] const Tables& tables() const { return t_; }
  // Tests and benchmarks only: the tables, to stage registries a run would take long
  // to fill.
  [[nodiscard]] Tables& tables_for_test() { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  [[nodiscard]] std::uint64_t mail_time(std::uint64_t now) const;
  [[nodiscard]] std::optional<Bytes> mail_sealed(std::uint64_t now, const Id32& peer,
                                                 const Id16& item, ByteView envelope,
                                                 const mailbox::BoxKeys& keys, bool marked);
  void sweep_seals(std::uint64_t now);
  void send_fetch(std::uint64_t now, const SocketAddr& holder, const Id32& peer,
                  std::uint64_t epoch, const mailbox::MbMsg& fetch);
  void on_items(std::uint64_t now, const SocketAddr& holder, const mailbox::Items& items,
                const Id32& request);
  void on_mail_cookie(std::uint64_t now, const SocketAddr& holder, const mailbox::Cookie16& cookie,
                      const Id32& request);
  void on_mail_clock(std::uint64_t now, std::uint64_t holder_time, const Id32& request);
  // Records holder's cookie; false when it already held exactly this one.
  bool note_cookie(const SocketAddr& holder, const mailbox::Cookie16& cookie);
  [[nodiscard]] Id32 draw_id32();

  Context ctx_;
  Tables t_;
};

}  // namespace wxr::client
