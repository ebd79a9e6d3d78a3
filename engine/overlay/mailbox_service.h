#pragma once
// Mailbox hosting at the node: answers the mailbox messages (sub-kind 4 of kind
// 0x30) that other engines send to deposit for, fetch from and manage the boxes
// this engine holds for them. Deposits and fetches are bound to the sender's
// address with a cookie first, so a deposit's quota is charged to an address that
// can receive; every request is charged to the shared relay budget and counted per
// sender address and clock hour.
//
// The forwarding service hands it the sub-kind 4 datagrams that are not replies to
// forwarded requests; a message it does not serve (a reply to this node's own
// request) is reported as NodeEvent::Mailbox.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/addr.h"
#include "base/bytes.h"
#include "messaging/mailbox_host.h"
#include "overlay/node.h"
#include "overlay/relay.h"
#include "transport/cookie.h"

namespace wxr {

namespace mbox {
inline constexpr std::uint32_t kPerHour = 2000;  // requests per sender address and hour
// Past this many counters, those of other hours are removed before use.
inline constexpr std::size_t kPruneAt = 4096;
// Counters of the current hour are never dropped (that would reset quotas); past
// this many, requests from further addresses are dropped until the hour turns.
inline constexpr std::size_t kMaxCounters = 65'536;
inline constexpr std::uint64_t kHourUs = 3'600'000'000;
inline constexpr char kCookieLabel[] = "wxr/mbox-fetch";
// Prefix, sub-kind and box id in front of the mailbox message.
inline constexpr std::size_t kHead = 3 + 32;
}  // namespace mbox

// The datagram 0x01 0x30 0x04, box id, message.
[[nodiscard]] Bytes mailbox_datagram(const mailbox::BoxId& box, const mailbox::MbMsg& msg);

// Reports a sub-kind 4 datagram whose message decodes as NodeEvent::Mailbox; false
// (nothing reported) when it does not decode.
bool report_mailbox(Node& node, const SocketAddr& from, ByteView datagram);

struct MailboxCounters {
  std::uint64_t served = 0;        // answers sent
  std::uint64_t cookies_sent = 0;  // cookie answers
  std::uint64_t reported = 0;      // pushed as NodeEvent::Mailbox
  std::uint64_t over_budget = 0;   // refused by the relay budget
  std::uint64_t over_rate = 0;     // over the per-address hourly count or table limit
  std::uint64_t dropped = 0;       // malformed
};

class MailboxService {
 public:
  using RandomSource = CookieJar::RandomSource;

  struct Limits {
    std::uint32_t per_hour = mbox::kPerHour;
    std::size_t prune_at = mbox::kPruneAt;
    std::size_t max_counters = mbox::kMaxCounters;
  };

  // Serves the boxes of host, which persists them in its store.
  explicit MailboxService(std::unique_ptr<mailbox::MailboxHost> host, RandomSource random = {});
  MailboxService(std::unique_ptr<mailbox::MailboxHost> host, Limits limits, RandomSource random);

  // Whether the node hosts mailboxes now: help_others, help_now and host_mailboxes.
  [[nodiscard]] static bool on(const Node& node);

  // A sub-kind 4 datagram from `from` at a node whose service is on. relay charges
  // the shared relay budget; without one nothing is served.
  void handle(Node& node, RelayService* relay, std::uint64_t now, const SocketAddr& from,
              ByteView datagram);
  // Expires old items; called from the node's timers.
  void on_timeout(std::uint64_t now) { host_->gc(now / 1'000'000); }

  [[nodiscard]] mailbox::MailboxHost& host() { return *host_; }
  [[nodiscard]] std::size_t counter_count() const { return per_ip_.size(); }
  [[nodiscard]] const MailboxCounters& counters() const { return counters_; }

 private:
  struct Count {
    std::uint64_t hour = 0;
    std::uint32_t count = 0;
  };
  // Counts one request from `from`; false when it is over the limits.
  bool count(std::uint64_t now, const SocketAddr& from);
  void send_cookie(Node& node, std::uint64_t now, const SocketAddr& to, const mailbox::BoxId& box);

  std::unique_ptr<mailbox::MailboxHost> host_;
  Limits limits_;
  CookieJar cookies_;
  std::map<mailbox::IpKey, Count> per_ip_;
  MailboxCounters counters_;
};

}  // namespace wxr
