#pragma once
// Relaying (node datagram kind 0x30, sub-kinds 0-3 and 7): the binder side, which
// asks relays to bind it under a forwarding name and keeps those bindings fresh,
// and the relay side, which admits names within its limits and passes signals and
// relayed datagrams between the two bound addresses of a name.
//
// Installed on a Node with set_service(kind::kRelay, ...); the owner keeps a pointer
// to call the binder functions. Not thread-safe: the node's owner drives it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "overlay/node.h"
#include "transport/cookie.h"

namespace wxr {

namespace relay {
namespace sub {
inline constexpr std::uint8_t kBind = 0;
inline constexpr std::uint8_t kBindAck = 1;
inline constexpr std::uint8_t kSignal = 2;
inline constexpr std::uint8_t kDatagram = 3;
inline constexpr std::uint8_t kChainBind = 7;
inline constexpr std::uint8_t kMax = 8;
}  // namespace sub
using Name = ByteArray<32>;
inline constexpr std::uint64_t kStale = 60'000'000;      // a member not seen this long
inline constexpr std::uint64_t kUnackedRetry = 500'000;  // bind retry until acknowledged
inline constexpr std::uint64_t kDay = 86'400'000'000;
inline constexpr std::uint64_t kActiveGap = 4'999'999;  // longest gap counted as active
inline constexpr std::uint64_t kMaxTable = 4096;        // names, verified names, counters
inline constexpr std::uint32_t kBindsPerMinute = 16;    // new names per IP and minute
inline constexpr std::size_t kMaxRelayCookies = 256;
inline constexpr std::size_t kMaxChain = 3;
// Bindings this node holds as a binder; one more for a new (name, relay) is ignored.
inline constexpr std::size_t kMaxBindings = 1024;
inline constexpr std::uint64_t kRateOverflow = 18'446'744'073'709;
inline constexpr char kCookieLabel[] = "wxr/relay-bind";
}  // namespace relay

// What a relay has spent for others on one UTC day.
struct RelayBudget {
  std::uint64_t day = 0;     // microseconds / 86,400,000,000
  std::uint64_t bytes = 0;   // bytes relayed that day
  std::uint64_t active = 0;  // µs of relaying that day

  // day, bytes, active as big-endian u64: 24 bytes.
  [[nodiscard]] Bytes encode() const;
  // The record encode wrote; nothing for any length other than 24.
  [[nodiscard]] static std::optional<RelayBudget> decode(ByteView bytes);
  friend bool operator==(const RelayBudget&, const RelayBudget&) = default;
};

struct RelayCounters {
  std::uint64_t relayed = 0;            // datagrams relayed
  std::uint64_t bytes = 0;              // bytes relayed
  std::uint64_t refused_budget = 0;     // reset when the day changes
  std::uint64_t refused_admission = 0;  // reset when the day changes
  std::uint64_t dropped = 0;            // malformed or not ours to take
};

class RelayService : public NodeService {
 public:
  using RandomSource = CookieJar::RandomSource;

  struct Binding {
    std::uint64_t deadline = 0;
    bool acknowledged = false;
    // The last request sent carried the relay's cookie. When it did not, the
    // acknowledgement's cookie is echoed at once so that the relay takes this
    // address as proven and starts passing traffic to it.
    bool cookie_sent = false;
  };
  struct Member {
    SocketAddr addr;
    std::uint64_t seen = 0;
    // Traffic goes only to a confirmed member: one that echoed this relay's bind
    // cookie from its address, or the next hop of a chain once it acknowledged the
    // bind passed on to it. Nothing is forwarded to an address that has not asked.
    bool confirmed = false;
    // The next hop of a chain, to which this relay passes binds on.
    bool next_hop = false;
    // The last bind passed on to it carried its cookie.
    bool cookie_sent = false;
  };

  // random seeds the bind cookies (the OS source when empty).
  explicit RelayService(RandomSource random = {});

  void handle(Node& node, std::uint64_t now, const SocketAddr& from, ByteView datagram) override;
  // Refreshes every binding whose deadline has come.
  void on_timeout(Node& node, std::uint64_t now) override;
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const override;

  // Binder side. Each queues its datagram on the node's main-socket queue.
  // (Re)stores the binding (name, relay) with the next refresh deadline and sends a
  // bind request (a chain bind request when a chain is stored for the name).
  void send_relay_bind(Node& node, std::uint64_t now, const SocketAddr& relay,
                       const relay::Name& name);
  // The only binding of name becomes the one at relay.
  void relay_bind(Node& node, std::uint64_t now, const SocketAddr& relay, const relay::Name& name);
  // Adds or refreshes the binding at relay unless that would make a third one.
  void relay_bind_also(Node& node, std::uint64_t now, const SocketAddr& relay,
                       const relay::Name& name);
  // Binds name through first and then the chain (cut to 3; empty removes the chain).
  void relay_bind_chain(Node& node, std::uint64_t now, const SocketAddr& first,
                        const relay::Name& name, const std::vector<SocketAddr>& chain);
  // Forgets every binding of name and its chain; sends nothing.
  void relay_unbind(const relay::Name& name);
  void relay_signal(Node& node, const SocketAddr& relay, const relay::Name& name, ByteView bytes);
  [[nodiscard]] std::optional<Binding> binding(const relay::Name& name,
                                               const SocketAddr& relay) const;
  [[nodiscard]] std::size_t binding_count() const { return bindings_.size(); }
  [[nodiscard]] std::optional<Cookie> relay_cookie(const SocketAddr& relay) const;

  // Relay side. Whether the relay takes name for requester now (counts refusals).
  // A stranger's source (an IPv4 address, an IPv6 /64) holds at most half of the
  // session limit; a trusted requester (a contact or own device: an address this
  // node has a connection with under a contact PSK) is not capped that way, and on
  // a full table displaces the oldest session a stranger holds.
  [[nodiscard]] bool relay_admit_session(const NodeConfig& config, std::uint64_t now,
                                         const relay::Name& name, const SocketAddr& requester,
                                         bool trusted = false);
  // Whether the budget allows relaying length bytes now; charges them when it does.
  [[nodiscard]] bool relay_charge(const NodeConfig& config, std::uint64_t now,
                                  std::uint64_t length);
  // Names with at least one member seen within the last 60 s.
  [[nodiscard]] std::size_t relay_sessions(std::uint64_t now) const;
  [[nodiscard]] const std::vector<Member>* members(const relay::Name& name) const;
  [[nodiscard]] bool verified(const relay::Name& name) const { return verified_.contains(name); }

  [[nodiscard]] const RelayBudget& budget() const { return budget_; }
  // The stored record put back at start; the refusal counters start at 0.
  void set_budget(const RelayBudget& b);
  [[nodiscard]] const RelayCounters& counters() const { return counters_; }

 private:
  using BindingKey = std::pair<relay::Name, SocketAddr>;
  struct Admission {
    std::uint64_t minute = 0;
    std::uint32_t count = 0;
  };
  // Who made a session: the source key (IPv4 address, IPv6 /64) and whether it
  // was trusted; sessions are created in time order.
  struct Holder {
    Bytes source;
    bool trusted = false;
    std::uint64_t created = 0;
  };

  void on_bind(Node& node, std::uint64_t now, const SocketAddr& from, const relay::Name& name,
               ByteView body);
  void on_chain_bind(Node& node, std::uint64_t now, const SocketAddr& from, const relay::Name& name,
                     ByteView body);
  void send_ack(Node& node, std::uint64_t now, const SocketAddr& to, const relay::Name& name);
  void keep_cookie(const SocketAddr& relay, const Cookie& c);
  void on_ack(Node& node, std::uint64_t now, const SocketAddr& from, const relay::Name& name,
              ByteView body);
  void on_pass(Node& node, std::uint64_t now, const SocketAddr& from, std::uint8_t sub,
               const relay::Name& name, ByteView body);
  void on_unwrap(Node& node, std::uint64_t now, const SocketAddr& from, std::uint8_t sub,
                 const relay::Name& name, ByteView body);
  void erase_bindings_except(const relay::Name& name, const SocketAddr& keep);
  void new_day(std::uint64_t now);
  void erase_session(std::map<relay::Name, std::vector<Member>>::iterator it);
  [[nodiscard]] std::size_t held_by(const Bytes& source) const;
  // Makes room on a full table for a new session: an unverified, unpaired one
  // first; for a trusted requester else the oldest a stranger holds.
  void make_room(bool trusted);
  [[nodiscard]] bool fresh(const Member& m, std::uint64_t now) const {
    return now < m.seen + relay::kStale;
  }

  CookieJar cookies_;
  // Binder state.
  std::map<BindingKey, Binding> bindings_;
  std::map<SocketAddr, Cookie> relay_cookies_;
  std::map<relay::Name, std::vector<SocketAddr>> chains_;
  // Relay state.
  std::map<relay::Name, std::vector<Member>> sessions_;
  std::set<relay::Name> verified_;
  std::map<relay::Name, Holder> holders_;
  std::map<Bytes, Admission> admission_;  // by IP address bytes
  RelayBudget budget_;
  std::uint64_t tokens_ = 0;
  std::uint64_t last_fill_ = 0;
  std::optional<std::uint64_t> last_relayed_;
  RelayCounters counters_;
};

}  // namespace wxr
