#pragma once
// Forwarding for peers that hide their address: a helper sends own-DHT requests,
// Mainline queries and mailbox messages on from its own address and hands the
// replies back; the requester's side takes the helper's cookie and its replies.
// Served as sub-kinds of kind 0x30 next to the relay service, which it wraps.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/addr.h"
#include "base/bytes.h"
#include "overlay/mailbox_service.h"
#include "overlay/node.h"
#include "overlay/relay.h"
#include "transport/cookie.h"

namespace wxr {

namespace forward {
namespace sub {
inline constexpr std::uint8_t kMailbox = 4;
inline constexpr std::uint8_t kRequest = 5;
inline constexpr std::uint8_t kReply = 6;
inline constexpr std::uint8_t kCookie = 8;
}  // namespace sub
inline constexpr std::uint64_t kEntryLife = 10'000'000;  // µs a slot is held for its requester
inline constexpr std::size_t kMaxTable = 4096;
inline constexpr std::size_t kPerRequester = 256;
inline constexpr std::size_t kMaxInbox = 1024;
inline constexpr char kCookieLabel[] = "wxr/dht-fwd";
}  // namespace forward

// The KRPC transaction id of a bencoded message whose "y" is type ('q', 'r' or
// 'e'), packed as (length << 60) | big-endian value; nothing unless "t" is 1 to 8
// bytes.
[[nodiscard]] std::optional<std::uint64_t> krpc_txid(ByteView datagram, char type);

// The slot tag of a datagram a helper may forward: a Mainline query, an own-DHT
// request or a mailbox message; nothing for any other datagram.
[[nodiscard]] std::optional<std::uint64_t> forward_tag(ByteView inner);

// Whether a helper may send to destination on behalf of requester: never to
// unroutable, broadcast or multicast addresses, loopback only for a loopback
// requester, private ranges only for a requester on a private range.
[[nodiscard]] bool fwd_target_ok(const SocketAddr& requester, const SocketAddr& destination);

struct ForwardCounters {
  std::uint64_t forwarded = 0;
  std::uint64_t replies = 0;       // replies handed back to requesters
  std::uint64_t cookies_sent = 0;  // cookie answers to requests without a valid cookie
  std::uint64_t refused = 0;       // target, budget, form or table limits
  std::uint64_t slot_taken = 0;    // forward_slot_taken
  std::uint64_t dropped = 0;       // malformed or not ours to take
};

class ForwardService : public NodeService {
 public:
  using RandomSource = CookieJar::RandomSource;

  // relay serves the relay sub-kinds and charges the shared relay budget; without
  // one, forwarding is refused (it would have no budget).
  explicit ForwardService(std::unique_ptr<RelayService> relay, RandomSource random = {});

  void handle(Node& node, std::uint64_t now, const SocketAddr& from, ByteView datagram) override;
  void on_timeout(Node& node, std::uint64_t now) override;
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const override;

  // Helper: a bencoded datagram that answers a forwarded query goes back to its
  // requester; true when it was consumed.
  bool ml_fwd_back(Node& node, const SocketAddr& sender, ByteView datagram);
  // Helper: an own-DHT response (whole datagram) to a forwarded request goes back
  // to its requester; true when consumed, else the own DHT takes it.
  bool dht_fwd_back(Node& node, const SocketAddr& sender, ByteView datagram);

  // Requester: Mainline replies that came through the own relay, oldest first.
  [[nodiscard]] std::optional<std::pair<SocketAddr, Bytes>> poll_ml_inbox();
  // Requester: own-DHT replies that came through the own relay (bytes after the
  // prefix); the DHT owner feeds them to Dht::handle and drops Observed events.
  [[nodiscard]] std::optional<std::pair<SocketAddr, Bytes>> poll_dht_inbox();

  [[nodiscard]] std::size_t table_size() const { return table_.size(); }
  [[nodiscard]] std::size_t ml_inbox_size() const { return ml_inbox_.size(); }
  [[nodiscard]] const ForwardCounters& counters() const { return counters_; }
  [[nodiscard]] RelayService* relay() { return relay_.get(); }
  // The mailbox service that serves sub-kind 4 while the node hosts mailboxes;
  // nullptr removes it.
  void set_mailbox(std::unique_ptr<MailboxService> mailbox) { mailbox_ = std::move(mailbox); }
  [[nodiscard]] MailboxService* mailbox() { return mailbox_.get(); }

 private:
  struct Entry {
    SocketAddr requester;
    std::uint64_t time = 0;
  };
  using Key = std::pair<SocketAddr, std::uint64_t>;

  void on_request(Node& node, std::uint64_t now, const SocketAddr& from, ByteView body);
  void on_reply(Node& node, std::uint64_t now, const SocketAddr& from, ByteView body);
  void on_cookie(Node& node, const SocketAddr& from, ByteView body);
  void on_mailbox(Node& node, std::uint64_t now, const SocketAddr& from, ByteView datagram);
  bool give_back(Node& node, const SocketAddr& sender, std::uint64_t tag, ByteView datagram);
  [[nodiscard]] bool admit(std::uint64_t now, const SocketAddr& requester);

  std::unique_ptr<RelayService> relay_;
  std::unique_ptr<MailboxService> mailbox_;
  CookieJar cookies_;
  std::map<Key, Entry> table_;
  std::deque<std::pair<SocketAddr, Bytes>> ml_inbox_;
  std::deque<std::pair<SocketAddr, Bytes>> dht_inbox_;
  ForwardCounters counters_;
};

}  // namespace wxr
