#pragma once
// The peer node: every datagram this engine exchanges with other engines over UDP
// (apart from STUN and the Mainline DHT) goes in through Node::handle and out through
// Node::poll_transmit. It runs the handshakes in flight on both sides, keeps the
// table of established connections and ages everything on its timers.
//
// Sans-I/O: the owner passes the time (microseconds of the engine clock) and the
// sender's address in, drains poll_transmit until it yields nothing after every call,
// calls on_timeout when next_timeout comes due and reads events from poll_event.
// Randomness comes from the injected source. Not thread-safe: one owner.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/fifo.h"
#include "base/reuse_set.h"
#include "base/secret.h"
#include "keys/crypto.h"
#include "keys/suite.h"
#include "messaging/mailbox.h"
#include "overlay/node_wire.h"
#include "transport/conn.h"
#include "transport/cookie.h"
#include "transport/handshake.h"

namespace wxr {

class Node;

struct NodeConfig {
  std::vector<Suite> suites = Suite::preferred();
  ConnSettings conn{};
  std::uint64_t punch_window = 3'000'000;
  std::uint64_t punch_interval = 100'000;
  std::uint64_t hs_retransmit = 300'000;
  std::uint64_t relay_refresh = 25'000'000;
  // Responder handshakes in flight from which new initiators must echo a cookie.
  std::uint64_t cookie_threshold = 64;
  std::uint64_t relay_max_sessions = 0;
  std::uint64_t relay_day_bytes = 0;
  std::uint64_t relay_day_time = 0;
  std::uint64_t relay_rate = 0;
  bool help_others = false;
  bool host_mailboxes = true;

  // Caps on what peers can make the node hold. A message 1 beyond max_resp_hs, or
  // one that would take the established plus incoming handshakes beyond
  // max_conns, is dropped before any public-key work.
  std::size_t max_conns = 4096;
  std::size_t max_resp_hs = 4096;
  // Datagrams waiting in the main-socket queue; one more is dropped and counted.
  std::size_t max_outq = 16384;
  // Events waiting for the owner; one more is dropped and counted.
  std::size_t max_events = 16384;
  // Message-1 datagrams a second whose PSK, found neither through the handshake
  // id's hint nor among the open invites, is looked for in every installed PSK
  // (an initiator that puts no hint in its id, or whose clock is over an hour off).
  // Beyond them such a message 1 costs only the open invites' tag computations.
  std::uint32_t psk_full_scans = 4;
};

// The use rules of one installed PSK.
struct PskKind {
  static constexpr std::uint8_t OneTime = 0;
  static constexpr std::uint8_t Contact = 1;
  static constexpr std::uint8_t MultiUse = 2;

  std::uint8_t kind = Contact;
  bool used = false;        // a one-time PSK has completed a handshake
  std::uint32_t count = 0;  // handshakes of a multi-use PSK in the current minute
  std::uint64_t stamp = 0;  // UNIX seconds from which the lifetime counts
  std::uint64_t minute = 0;

  friend bool operator==(const PskKind&, const PskKind&) = default;
};

// Which direct sources a message 1 under one PSK may be answered from; a relayed
// message 1 always may. Under IP protection the owner clears what its peer has no
// consent for, so that a contact dialing this address directly learns nothing.
struct DirectAnswer {
  bool lan = true;  // sources on the LAN (portmap::is_local_ip)
  bool wan = true;  // every other source

  friend bool operator==(const DirectAnswer&, const DirectAnswer&) = default;
};

namespace node {
inline constexpr std::uint64_t kOneTimeLifetime = 300;      // seconds
inline constexpr std::uint64_t kMultiUseLifetime = 86'400;  // seconds
inline constexpr std::uint32_t kMultiUsePerMinute = 60;
inline constexpr std::uint32_t kMaxSends = 8;
inline constexpr std::uint64_t kRespHsLifetime = 30'000'000;
inline constexpr std::size_t kMaxReplyCache = 4096;
// An initiator's connection whose message 3 was never confirmed is given up after
// this long: by then the responder has dropped its half.
inline constexpr std::uint64_t kConfirmTimeout = kRespHsLifetime;
}  // namespace node

struct NodeEvent {
  struct Connected {
    std::uint64_t id;
    Path path;
    ByteArray<32> peer{};
    ByteArray<32> handshake_hash{};
    Secret<32> exporter;
    Bytes payload;
    node::PskId psk_id{};
    bool initiator;
  };
  struct Conn {
    std::uint64_t id;
    ConnEvent event;
  };
  struct HandshakeFailed {
    std::uint64_t id;
  };
  // This node refused an incoming handshake: "used", "expired", "rate" or "unknown"
  // (PSK id all zeros for "unknown").
  struct Refused {
    std::string_view word;
    node::PskId psk_id{};
  };
  // A refusal for one of our handshakes: "used_up", "expired" or "busy".
  struct PeerRefused {
    std::uint64_t id;
    std::string_view word;
    node::PskId psk_id{};
    std::optional<ByteArray<32>> expected;
  };
  // A signal that arrived through relay under a name this node is bound by there.
  struct RelaySignal {
    Bytes data;
    SocketAddr relay;
    ByteArray<32> name{};
  };
  // A relay acknowledged a binding; addr is this node's address as the relay sees it.
  struct RelayBound {
    SocketAddr relay;
    SocketAddr addr;
    ByteArray<32> name{};
  };
  struct PunchSucceeded {
    SocketAddr peer;
    ByteArray<32> secret{};
  };
  struct PunchFailed {
    ByteArray<32> secret{};
  };
  // A mailbox message this node does not serve itself: every one while the mailbox
  // service is off, and the replies to this node's own mailbox requests.
  struct Mailbox {
    SocketAddr from;
    mailbox::MbMsg msg;
    mailbox::BoxId box{};
  };
  std::variant<Connected, Conn, HandshakeFailed, Refused, PeerRefused, RelaySignal, RelayBound,
               PunchSucceeded, PunchFailed, Mailbox>
      v;
};

// One established connection.
struct ConnEntry {
  wxr::Conn conn;
  // Initiator only: message 3 until the connection accepts its first packet.
  std::optional<Bytes> pending_msg3;
  ByteArray<32> peer{};
  std::uint64_t pending_deadline = 0;
  // Initiator only: what a late refusal of this handshake reports, and when the
  // connection was made (an unconfirmed one is given up after kConfirmTimeout).
  node::PskId psk_id{};
  std::optional<ByteArray<32>> expected;
  std::uint64_t created = 0;
};

// The seam for the services built on the node: the own DHT (kind 0x20), relaying and
// forwarding (0x30) and hole punching (0x40). The node checks the prefix and the
// kind's minimum length and hands the datagram over; without a service for a kind
// its datagrams are dropped.
class NodeService {
 public:
  virtual ~NodeService() = default;
  virtual void handle(Node& node, std::uint64_t now, const SocketAddr& from, ByteView datagram) = 0;
  virtual void on_timeout(Node& node, std::uint64_t now) {}
  [[nodiscard]] virtual std::optional<std::uint64_t> next_timeout() const { return std::nullopt; }
  // The DHT service's next outgoing datagram (after the node's own queue).
  [[nodiscard]] virtual std::optional<std::pair<SocketAddr, Bytes>> poll_dht() {
    return std::nullopt;
  }
  // The most auxiliary sockets the punching service wants.
  [[nodiscard]] virtual std::uint16_t aux_wanted() const { return 0; }
};

struct NodeCounters {
  std::uint64_t cookie_challenges = 0;
  std::uint64_t cookie_admitted = 0;   // kind-0x05 retries that were admitted
  std::uint64_t dropped = 0;           // malformed, unknown kind or no service
  std::uint64_t refused_capacity = 0;  // message 1 over the handshake or table cap
  std::uint64_t refused_direct = 0;    // message 1 from a direct source its PSK may not answer
  std::uint64_t psk_tags = 0;          // PSK tags computed to find the PSK of a message 1
  std::uint64_t outq_dropped = 0;
  std::uint64_t events_dropped = 0;
};

class Node {
 public:
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // Draws the DHT id and the cookie secrets from random (the OS source when empty).
  Node(NodeConfig config, crypto::Identity identity, RandomSource random = {});
  ~Node();
  Node(Node&&) noexcept;
  Node& operator=(Node&&) noexcept;

  // One received datagram. Garbage is dropped without an answer.
  void handle(std::uint64_t now, const SocketAddr& from, ByteView datagram);
  // Handshake and session datagrams (kinds 0x01-0x06, 0x10) that arrived on path;
  // also the entry for datagrams unwrapped by a relay. Checks the form again.
  void handle_handshake(std::uint64_t now, const Path& path, std::uint8_t kind, ByteView datagram);

  // Starts an outgoing handshake and returns its id (which is also the id of the
  // connection it makes). expected: the identity key the responder must prove.
  std::uint64_t connect(std::uint64_t now, const Path& path, const node::PskId& psk_id,
                        const Secret<32>& psk, std::optional<ByteArray<32>> expected = {});
  [[nodiscard]] bool dialing(const Path& path, const node::PskId& psk_id) const;
  // Ends every outgoing handshake in flight under psk_id, on any path, without an
  // event: nothing of them is sent again, and a late message 2 or refusal for one
  // is dropped. Connections already made are left alone.
  void stop_dialing(const node::PskId& psk_id);

  // The PSK table, which the owner fills; installing replaces an entry's PSK and
  // kind and keeps its direct-answer rule (all sources for a new entry).
  void install_psk(const node::PskId& psk_id, Secret<32> psk, PskKind kind);
  void remove_psk(const node::PskId& psk_id);
  [[nodiscard]] std::optional<PskKind> psk_kind(const node::PskId& psk_id) const;
  // Marks an installed one-time PSK used, keeping its secret so that a later message 1
  // under it still matches and is refused as used. An unknown id changes nothing.
  void retire_psk(const node::PskId& psk_id);
  // Sets the direct sources message 1 under an installed PSK is answered from; a
  // message 1 from any other direct source gets no answer and no event (counted in
  // refused_direct). Does nothing for an id not installed.
  void set_psk_direct(const node::PskId& psk_id, DirectAnswer rule);
  [[nodiscard]] std::optional<DirectAnswer> psk_direct(const node::PskId& psk_id) const;

  // Oldest first.
  [[nodiscard]] std::optional<NodeEvent> poll_event();
  // The next datagram for the main socket, or nothing.
  [[nodiscard]] std::optional<std::pair<SocketAddr, Bytes>> poll_transmit(std::uint64_t now);
  // The same with the datagram written to a caller buffer (its contents replaced, its
  // capacity reused): the destination, or nothing with datagram left as it was. A
  // connection's datagram on a direct path is sealed straight into it.
  [[nodiscard]] std::optional<SocketAddr> poll_transmit_into(std::uint64_t now, Bytes& datagram);
  // All timer work; calling it early is harmless.
  void on_timeout(std::uint64_t now);
  // The earliest deadline, or nothing when no timer runs.
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const;

  // The connection under id, or nullptr. What the caller changes through it is
  // read again (deadline, datagrams to send, events) at the node's next call.
  [[nodiscard]] ConnEntry* conn_ref(std::uint64_t id);
  [[nodiscard]] std::optional<Path> conn_path(std::uint64_t id) const;
  [[nodiscard]] std::uint16_t aux_wanted() const;

  // The own relay, through which DHT traffic and via_relay datagrams travel.
  void set_my_relay(std::optional<SocketAddr> relay, const ByteArray<32>& token);
  [[nodiscard]] const std::optional<SocketAddr>& my_relay() const { return my_relay_; }
  [[nodiscard]] const ByteArray<32>& my_relay_token() const { return my_relay_token_; }
  // The forward request that carries datagram to dest through the own relay, or
  // nothing without one.
  [[nodiscard]] std::optional<std::pair<SocketAddr, Bytes>> via_relay(const SocketAddr& dest,
                                                                      ByteView datagram) const;

  // Queues the mailbox message for box to the mailbox host: through the own relay
  // (as a forward request) when one is set and is not the host itself, else directly.
  void mailbox_send(const SocketAddr& host, const mailbox::BoxId& box, const mailbox::MbMsg& msg);

  // Queues datagram for path: as it is to a direct address, wrapped as a relay
  // send (0x01 0x30 0x03, name, datagram) to a relay.
  void send_on_path(const Path& path, Bytes datagram);

  // Removes every queued main-socket datagram to address that is longer than 34
  // bytes and carries name as a relay datagram (0x01 0x30, any sub-kind, name).
  void cancel_queued(const SocketAddr& address, const ByteArray<32>& name);
  // An event raised by a service, queued like the node's own.
  void emit(NodeEvent e) { push_event(std::move(e)); }

  // The service for kind 0x20, 0x30 or 0x40 (any other kind is ignored); nullptr
  // removes it.
  void set_service(std::uint8_t kind, std::unique_ptr<NodeService> service);

  void set_help_now(bool on) { help_now_ = on; }
  [[nodiscard]] bool help_now() const { return help_now_; }
  [[nodiscard]] const NodeConfig& config() const { return config_; }
  [[nodiscard]] const crypto::Identity& identity() const { return identity_; }
  [[nodiscard]] const ByteArray<32>& dht_id() const { return dht_id_; }
  [[nodiscard]] const NodeCounters& counters() const { return counters_; }
  [[nodiscard]] std::size_t conn_count() const { return conns_.size(); }
  [[nodiscard]] std::size_t init_hs_count() const { return init_hs_.size(); }
  [[nodiscard]] std::size_t resp_hs_count() const { return resp_hs_.size(); }
  [[nodiscard]] std::size_t reply_cache_size() const { return hs_replies_.size(); }
  [[nodiscard]] std::size_t outq_size() const { return outq_.size(); }
  [[nodiscard]] std::vector<std::uint64_t> conn_ids() const;
  // Whether a connection that is not closed runs on the direct path from address
  // under a contact PSK: the address of a contact or own device. Walks the table;
  // meant for the rare decisions that need it (a relay admitting a new name).
  [[nodiscard]] bool contact_at(const SocketAddr& address) const;

 private:
  struct PskEntry {
    Secret<32> psk;
    PskKind kind;
    DirectAnswer direct{};
    // Its hints for the hours before, of and after hint_hour_.
    std::array<std::uint32_t, 3> hints{};
  };
  using PskIter = std::map<node::PskId, PskEntry>::iterator;
  struct InitHs {
    Bytes datagram;
    Initiator initiator;
    Path path;
    node::PskId psk_id{};
    std::uint64_t next_retransmit = 0;
    std::uint32_t sends = 1;
    std::optional<ByteArray<32>> expected;
  };
  struct RespHs {
    Responder responder;
    Path path;
    std::uint64_t initiator_id = 0;
    node::PskId psk_id{};
    std::uint64_t created = 0;
  };
  struct Reply {
    std::uint64_t responder_id = 0;
    Bytes datagram;
  };
  // (path, initiator id): the path as its encoded bytes.
  using ReplyKey = std::pair<Bytes, std::uint64_t>;

  // Handshake side (node_handshake.cpp).
  void on_msg1(std::uint64_t now, const Path& path, ByteView datagram);
  void on_msg2(std::uint64_t now, const Path& path, ByteView datagram);
  void on_msg3(std::uint64_t now, const Path& path, ByteView datagram);
  void on_cookie(std::uint64_t now, const Path& path, ByteView datagram);
  void on_refusal(const Path& path, ByteView datagram);
  void on_session(std::uint64_t now, const Path& path, ByteView datagram);
  // The installed PSK whose tag for nonce matches, or psks_.end(): first those the
  // id's hint names, then the open invites, then (within psk_full_scans a second)
  // the rest.
  [[nodiscard]] PskIter find_psk(std::uint64_t now, std::uint64_t initiator_id, ByteView nonce,
                                 ByteView tag);
  // The PSK index: hint buckets and the open invites (node.cpp).
  void index_psk(PskIter it);
  void unindex_psk(PskIter it);
  void set_hint_hour(std::uint64_t hour);
  [[nodiscard]] bool at_capacity() const;

  // Table side (node_table.cpp).
  void retransmit_handshakes(std::uint64_t now);
  void expire_handshakes(std::uint64_t now);
  void run_conn_timers(std::uint64_t now);
  // One due connection: message 3 again or given up, its timer, its removal.
  void run_conn_timer(std::uint64_t now, std::uint64_t id);
  // The connection schedule (node_table.cpp): a connection's earliest deadline
  // (0 for a closed one waiting to leave), re-reading one after a change, those
  // the owner reached through conn_ref, and removal with what hangs on it.
  [[nodiscard]] static std::uint64_t entry_deadline(const ConnEntry& e);
  void reschedule(std::uint64_t id);
  void sync_touched();
  void erase_conn(std::map<std::uint64_t, ConnEntry>::iterator it);
  void forget_reply(std::uint64_t responder_id);
  [[nodiscard]] std::optional<std::pair<SocketAddr, Bytes>> poll_dht();
  [[nodiscard]] std::optional<SocketAddr> poll_conns(std::uint64_t now, Bytes& datagram);
  // Takes the oldest queued datagram off the queue into datagram (its capacity
  // reused): its destination, or nothing when the queue is empty.
  [[nodiscard]] std::optional<SocketAddr> take_queued(Bytes& datagram);

  void drain_conn_events(std::uint64_t id);
  void push_event(NodeEvent e);
  [[nodiscard]] bool reply_live(const Reply& r) const;
  // A random id not in use; for an initiator with hint as its top 32 bits.
  [[nodiscard]] std::uint64_t fresh_id(bool for_responder, std::uint32_t hint = 0);
  template <std::size_t N>
  [[nodiscard]] ByteArray<N> random_array() {
    ByteArray<N> out{};
    random_(out);
    return out;
  }
  [[nodiscard]] std::uint64_t random_u64();
  NodeService* service(std::uint8_t kind) const;

  NodeConfig config_;
  crypto::Identity identity_;
  RandomSource random_;
  ByteArray<32> dht_id_{};
  CookieJar cookies_;
  std::map<node::PskId, PskEntry> psks_;
  std::unordered_map<std::uint32_t, std::vector<node::PskId>> hints_;
  std::optional<std::uint64_t> hint_hour_;  // the hour hints_ is built for, once built
  std::set<node::PskId> open_invites_;      // unused one-time and multi-use PSKs
  std::uint64_t full_scan_second_ = 0;
  std::uint64_t full_scans_ = 0;
  std::map<std::uint64_t, InitHs> init_hs_;
  std::map<std::uint64_t, RespHs> resp_hs_;
  std::map<ReplyKey, Reply> hs_replies_;
  std::map<std::uint64_t, ConnEntry> conns_;
  // The schedule of conns_, so that a timer pass and next_timeout touch only what
  // is due: (deadline, id) in order, each id's entry, the connections that may
  // have a datagram to send, and those reached through conn_ref since. They
  // change on every packet, so their nodes are reused; due_ids_ is the timer
  // pass's list of what is due, kept for its capacity.
  ReuseSet<std::pair<std::uint64_t, std::uint64_t>> conn_due_;
  std::unordered_map<std::uint64_t, std::uint64_t> conn_deadline_;
  ReuseSet<std::uint64_t> conn_ready_;
  ReuseSet<std::uint64_t> touched_;
  std::vector<std::uint64_t> due_ids_;
  // The hs_replies_ key of each responder id, so that a reply leaves with its
  // handshake or connection.
  std::unordered_map<std::uint64_t, ReplyKey> reply_keys_;
  std::deque<std::pair<SocketAddr, Bytes>> outq_;
  Fifo<NodeEvent> events_;
  NodeCounters counters_;
  std::uint64_t scan_second_ = 0;  // the second scans_this_second_ counts in
  std::uint64_t scans_this_second_ = 0;
  bool help_now_ = true;
  std::optional<SocketAddr> my_relay_;
  ByteArray<32> my_relay_token_{};
  std::unique_ptr<NodeService> dht_;
  std::unique_ptr<NodeService> relay_;
  std::unique_ptr<NodeService> punch_;
};

namespace node {
// The bytes that identify a path in a map key: every field, as Path equality uses.
[[nodiscard]] Bytes path_key(const Path& path);
// The address datagrams for path are sent to (the relay for a relayed path).
[[nodiscard]] const SocketAddr& path_addr(const Path& path);
}  // namespace node

}  // namespace wxr
