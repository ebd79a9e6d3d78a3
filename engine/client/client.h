#pragma once
// The client engine: one sans-I/O state machine that owns the store, the peer node
// with its services, the onion router, the ratchets, the outbox, the logs, the
// account and every table of the messenger's features. The network task owns the
// one Client and is the only code that calls it: it starts it, hands it datagrams,
// runs its timer pass, drains its datagrams and events and sleeps until its next
// deadline. Times are microseconds since the UNIX epoch, given by the caller.
// Randomness comes from the one source given at opening (the OS by default), which
// the node, its services and the onion router share.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "client/cands.h"
#include "client/client_offline.h"
#include "client/config.h"
#include "client/events.h"
#include "client/state.h"
#include "keys/account.h"
#include "keys/crypto.h"
#include "keys/invite.h"
#include "messaging/envelope.h"
#include "messaging/mailbox.h"
#include "messaging/outbox.h"
#include "messaging/ratchets.h"
#include "messaging/store.h"
#include "overlay/dht_service.h"
#include "overlay/forward.h"
#include "overlay/mainline.h"
#include "overlay/node.h"
#include "overlay/onion.h"
#include "overlay/punch.h"
#include "overlay/relay.h"
#include "transport/natka.h"
#include "transport/net_client.h"

namespace wxr {

namespace client {

using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Why a store cannot be opened. Opening writes nothing when it fails.
enum class OpenError : std::uint8_t {
  // "identity" is missing or not 32 bytes in a store that holds other records:
  // a new identity would orphan them.
  IdentityUnreadable,
  // "root" is stored but is not 32 bytes.
  RootUnreadable,
  // "account/list" is stored but does not decode, and no usable root is stored.
  AccountListUnreadable,
};
[[nodiscard]] std::string_view open_error_text(OpenError e);

// Loopback, private, link-local and unique-local addresses, and IPv4-mapped forms
// of the IPv4 ones. The port is not looked at.
[[nodiscard]] bool is_local_ip(const SocketAddr& a);
// The route word of a connection path: "relay", "lan" (direct to a local address)
// or "direct".
[[nodiscard]] std::string_view route_word(const Path& path);
// The first 16 bytes of BLAKE3 derive_key("wxr/v1/direct-conv") over the two
// identities, the smaller first.
[[nodiscard]] ConvId direct_conv(const Id32& a, const Id32& b);
// Wall-clock seconds since the UNIX epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_now();
// The contact keys: HKDF-SHA256 with salt "wxr/v1/contact" over the contact secret.
[[nodiscard]] Id32 contact_relay_token(const Secret<32>& secret);
// The id under which a receipt or an own-device copy is queued and deposited: the
// first 16 bytes of BLAKE3 derive_key("wxr/v1/receipt-id") over label and message id.
[[nodiscard]] Id16 receipt_id(std::string_view label, const MessageId& id);
// Kinds that travel ratchet-sealed when a session exists: 1, 2, 3, 6, 15 and 28.
[[nodiscard]] bool is_sealable(std::uint8_t kind);

}  // namespace client

class Client {
 public:
  using Event = ClientEvent;

  // Builds a client from the store, loading the persisted state in a fixed order;
  // malformed records are skipped and left in the store. A fresh store (no record
  // but "schema" and "identity") gets a new identity, account root and device
  // list. Fails, changing nothing, when the records that name this device or its
  // account are unreadable while other records exist (OpenError). random: every
  // random draw of the client and its node (the OS when empty).
  [[nodiscard]] static std::expected<Client, client::OpenError> open(
      std::unique_ptr<Store> store, ClientConfig config, client::RandomSource random = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // ---- Driving (the network task) ----

  // Reinstalls stored invites, prunes lapsed multi-invites, sets the dialing clock,
  // pings the known anchors and bootstrap seeds and binds every contact's relay
  // token at the configured relay. Calling it again repeats these effects.
  void start(std::uint64_t now);
  // Imports the stored DHT nodes and runs the first bootstrap; the number imported.
  std::size_t dht_warm(std::uint64_t now);
  // Pings each address; the first call marks the DHT started; a non-empty list
  // also starts a node lookup toward the own DHT id.
  void dht_bootstrap(std::uint64_t now, const std::vector<SocketAddr>& addresses);
  // One received datagram: a STUN answer, a bencoded Mainline message or a node
  // datagram. Never fails; what fails a test goes on to the node.
  void handle(std::uint64_t now, const SocketAddr& from, ByteView datagram);
  // The next datagram to send: the client's own queue, then the Mainline client's,
  // then the node's. Called until it gives nothing.
  [[nodiscard]] std::optional<std::pair<SocketAddr, Bytes>> poll_transmit(std::uint64_t now);
  // The earliest time on_timeout is wanted; nothing when no timer runs.
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const;
  // The timer pass; ends with a store sync.
  void on_timeout(std::uint64_t now);
  // The oldest queued event.
  [[nodiscard]] std::optional<ClientEvent> poll_event();
  // Handles the node's and the DHT's queued events.
  void process_node_events(std::uint64_t now);

  // ---- What the network, STUN and port-mapping tasks call ----

  // The local network changed: forgets the NAT observations and the mapped
  // address, makes STUN and dialing due now and asks the task to wake its helpers.
  void network_changed(std::uint64_t now);
  // The direct addresses of the live connections (relayed ones left out).
  [[nodiscard]] std::vector<SocketAddr> peer_paths() const;
  [[nodiscard]] std::uint16_t aux_wanted() const { return node_.aux_wanted(); }
  [[nodiscard]] std::optional<udp::AuxSend> poll_aux();
  // Turns IP protection on or off and stores the choice ("ip_max"); turning it on
  // forgets the mapped address. Dialing and STUN become due now.
  void set_ip_protect(std::uint64_t now, bool on);
  [[nodiscard]] bool ip_protect() const { return config_.ip_protect; }
  [[nodiscard]] bool lan_after_internet() const { return config_.lan_after_internet; }
  [[nodiscard]] udp::NetShared& net() { return net_; }
  [[nodiscard]] const udp::NetShared& net() const { return net_; }
  // Whether a STUN probe may run now (never while IP protection is on).
  [[nodiscard]] bool stun_allowed() const;
  [[nodiscard]] std::uint64_t next_stun_probe() const { return next_stun_; }
  // Queues a Binding request to each of the first 4 servers; how many were queued.
  std::size_t stun_probe(std::uint64_t now, std::vector<SocketAddr> servers);
  // The router-mapped address (none under IP protection).
  void set_mapped(std::uint64_t now, std::optional<SocketAddr> mapped);

  // ---- The NAT view ----

  [[nodiscard]] std::optional<SocketAddr> public_addr() const;
  // "mapped", "symmetric-random", "symmetric-seq", "unknown", "open", "full-cone", "cone".
  [[nodiscard]] std::string_view nat_type() const;
  // "offline", "ipv6", "dht_unreachable", "public", "lan_only".
  [[nodiscard]] std::string_view reachability() const;

  // ---- Contacts, invites and lookups ----

  // Makes or replaces the contact; installs its PSK unless it is revoked and
  // indexes its PSK id and relay token. Wipes secret and a replaced contact.
  void install_contact(const client::Id32& identity, Secret<32>& secret);
  // Installs the PSK and the relay binding of an invite made on this device.
  void install_invite(std::uint64_t now, const invite::Invite& invite, bool multi_use);
  // Connected identities without a pending request and not blocked, ascending.
  [[nodiscard]] std::vector<client::Id32> online_ids() const;
  [[nodiscard]] ConnEntry* conn_for(const client::Id32& identity);
  // SHA-256 of the ML-DSA root key of the account the device belongs to; empty
  // when unknown.
  [[nodiscard]] Bytes pq_slot(const client::Id32& identity) const;
  [[nodiscard]] bool is_quarantined(const client::Id32& identity) const;
  [[nodiscard]] bool is_blocked(const client::Id32& identity) const;
  // Records the first time of a connect stage and queues ConnectProgress (always).
  void note_progress(std::uint64_t now, const client::Id32& peer, std::string_view stage);
  // The diagnostics line.
  [[nodiscard]] std::string diag_line(std::uint64_t now) const;
  [[nodiscard]] std::optional<std::string_view> route_of(const client::Id32& identity) const;
  [[nodiscard]] std::optional<client::LastRoute> last_route(const client::Id32& identity) const;
  [[nodiscard]] bool any_relay_ad_online() const;
  // Relay-capable DHT nodes and stored anchors, without the bootstrap seeds; at most 16.
  [[nodiscard]] std::vector<SocketAddr> known_anchors() const;
  // Avoids the bootstrap seeds once more than 4 anchors are known.
  void apply_seed_policy(std::size_t anchors);

  // ---- Operations of later features (no effect yet) ----

  void refresh_own_rendezvous(std::uint64_t now) {}
  void rendezvous_keys(std::uint64_t now, const client::Id32& identity) {}
  void serve_chunks(std::uint64_t now) {}
  void enforce_protection(std::uint64_t now) {}
  // Whether some contact's rendezvous slot has consent for direct connections.
  [[nodiscard]] bool any_slot_consent() const { return false; }

  // ---- Sessions (client_sessions.cpp) ----

  // A handshake completed: decides what the session means and brings a kept one
  // into service.
  void on_connected(std::uint64_t now, const NodeEvent::Connected& c);
  // The dialing pass: every contact without a live connection at its remembered
  // addresses (at most 6 per contact, none already being dialled with its PSK).
  void dial_contacts(std::uint64_t now);
  // The contact check (contacts only) and a hello.
  void send_contact_check(const client::Id32& identity);
  // A received contact check: moves both sides to the session-bound secret when
  // their secrets differ.
  void contact_keys(const client::Id32& identity, const client::Id16& check);
  // The own candidate addresses, at most 8.
  [[nodiscard]] std::vector<SocketAddr> candidate_addrs() const;
  [[nodiscard]] client::Cands own_cands() const;
  // What this device may show the peer (everything unless IP protection hides it).
  [[nodiscard]] client::Cands cands_for(const std::optional<client::Id32>& peer) const;
  [[nodiscard]] bool has_consent(const client::Id32& identity, bool near) const;
  [[nodiscard]] bool consent_for_addr(const client::Id32& identity, const SocketAddr& a) const;

  // ---- Attempts (client_node_events.cpp, client_timer.cpp) ----

  void start_relay_attempt(std::uint64_t now, const SocketAddr& relay, const client::Id32& key,
                           const Secret<32>& signal_key, const client::Id16& psk_id,
                           const Secret<32>& psk, std::optional<client::Id32> expected);
  void connect_via_relay(std::uint64_t now, const client::Id32& key);
  // Sends the own candidates, sealed, to the attempt's peer through its relay.
  void signal_candidates(std::uint64_t now, const client::Id32& key);

  // ---- Envelopes and sending (client_dispatch.cpp, client_send.cpp) ----

  // Every envelope a peer delivers to this client.
  void on_envelope(std::uint64_t now, const client::Id32& sender, const Envelope& envelope);
  // The engine API's send: none when refused.
  [[nodiscard]] std::optional<MessageId> send_message(std::uint64_t now, const ConvId& conv,
                                                      ByteView body);
  [[nodiscard]] std::optional<MessageId> send_to_contact(std::uint64_t now, const ConvId& conv,
                                                         const MessageId& id, ByteView body);
  // Sends everything due for the peer.
  void flush_outbox(std::uint64_t now, const client::Id32& peer);
  // Sends one envelope now; false when the peer cannot be reached.
  bool send_envelope(const client::Id32& peer, const Envelope& envelope);
  void send_or_deposit(const client::Id32& peer, const client::Id16& deposit_id,
                       const Envelope& envelope);
  // Wraps a sealable envelope in a ratchet-sealed one; other bytes unchanged.
  [[nodiscard]] Bytes ratchet_seal(const client::Id32& peer, Bytes encoded);
  // Raises an outbox item's state; true (and a Status event) when it changed.
  bool advance_out(const MessageId& id, const client::Id32& peer, OutState state);
  // 0 queued, 1 sent, 2 delivered, 3 read, 9 failed, 255 unknown.
  [[nodiscard]] std::uint8_t message_state(const MessageId& id) const;
  void persist_entry(const ConvId& conv, const std::vector<client::Id32>& members,
                     const Entry& entry);
  [[nodiscard]] std::optional<ConvId> saved_conv() const;

  // ---- Verification and own devices ----

  [[nodiscard]] std::string safety_code(const client::Id32& identity) const;
  [[nodiscard]] ByteArray<32> verify_hash(const client::Id32& identity) const;
  [[nodiscard]] bool key_changed(const client::Id32& identity) const;
  [[nodiscard]] bool is_verified(const client::Id32& identity) const;
  [[nodiscard]] std::vector<client::Id32> own_devices() const;
  [[nodiscard]] bool is_own_device(const client::Id32& identity) const;
  // The account root seed stored under "root" when this device holds it (exactly
  // 32 bytes); nothing otherwise.
  [[nodiscard]] std::optional<Secret<32>> root_seed() const;

  // ---- Offline mailboxes and onion routing (client_offline.cpp, client_onion.cpp) ----

  // At most max holders for box: explicit first, then (unless exclude) the
  // configured relay, then the DHT's relays ranked by client::holder_score; an
  // address is listed once.
  [[nodiscard]] std::vector<SocketAddr> mb_holders(std::uint64_t now, const mailbox::BoxId& box,
                                                   const std::optional<SocketAddr>& explicit_holder,
                                                   std::size_t max, bool exclude) const;
  // Leaves the encoded envelope for peer at up to 5 holders under item; silent
  // when the gate is closed, peer is no usable contact, the envelope is over 1,100
  // bytes or no holder is known. The first sealing of each (peer, item) is kept and
  // sent again on every later deposit of that item. mark: the outbox item, entered
  // in the deposited set.
  void deposit_mail(std::uint64_t now, const client::Id32& peer, const client::Id16& item,
                    ByteView envelope, const std::optional<client::MailMark>& mark);
  // The message with the cookie holder last handed out (deposits and fetches only).
  [[nodiscard]] mailbox::MbMsg with_cookie(const SocketAddr& holder, mailbox::MbMsg msg) const;
  // The fetch pass, when due: three weeks' boxes of every unconnected contact.
  void fetch_mail(std::uint64_t now);
  // The steps of the timer pass: deposit retransmission, then (after dialing) the
  // fetch pass and the deposits for connected and unreachable peers.
  void retransmit_deposits(std::uint64_t now);
  void deposit_connected(std::uint64_t now);
  // A holder's reply to the request named by request.
  void on_mailbox_reply(std::uint64_t now, const SocketAddr& holder, const mailbox::MbMsg& reply,
                        const client::Id32& request);
  // Whether mailbox requests may leave (they show the holder this device's address).
  [[nodiscard]] bool mail_gate_open() const;

  // Sets the onion mode, restarts the cover scheduler and stores the mode word;
  // the store's outcome (mode and scheduler change even when it fails).
  StoreStatus set_onion_mode(std::uint64_t now, onion::Mode mode);
  // Sends the own Ad (kind 19) to every online contact that is not quarantined.
  void announce_ad();
  // announce_ad when the Ad differs from the one last announced.
  void refresh_ad();
  [[nodiscard]] const Bytes& announced_ad() const { return announced_ad_; }
  // A kind-20 cell from any sender.
  void on_onion_cell(std::uint64_t now, ByteView cell);
  // An envelope that came through the onion network from sender.
  void deliver_onion(std::uint64_t now, const client::Id32& sender, ByteView bytes);
  // Sends the mix's cells whose delay has passed.
  void release_mix(std::uint64_t now);
  // Queues the cell as a kind-20 envelope on the connection of the contact whose
  // node id is hop; false when none is connected.
  bool send_cell(const onion::NodeId& hop, ByteView cell);
  // The cover tick, riding on connection keep-alives.
  void onion_tick(std::uint64_t now);
  // Sends a sealable kind through the onion network; true when a cell left.
  bool onion_send(const client::Id32& peer, std::uint8_t kind, ByteView bytes);
  [[nodiscard]] bool has_onion_route(const client::Id32& peer) const;

  // ---- State ----

  [[nodiscard]] Store& store() { return *store_; }
  [[nodiscard]] const Store& store() const { return *store_; }
  [[nodiscard]] const ClientConfig& config() const { return config_; }
  [[nodiscard]] const crypto::Identity& identity() const { return identity_; }
  [[nodiscard]] const client::Id32& id() const { return identity_.public_key(); }
  [[nodiscard]] Node& node() { return node_; }
  [[nodiscard]] const Node& node() const { return node_; }
  [[nodiscard]] dht::Dht& dht() { return dht_->dht(); }
  [[nodiscard]] const dht::Dht& dht() const { return dht_->dht(); }
  [[nodiscard]] RelayService& relay_service() { return *relay_; }
  [[nodiscard]] const RelayService& relay_service() const { return *relay_; }
  [[nodiscard]] ForwardService& forward_service() { return *forward_; }
  [[nodiscard]] onion::Onion& onion() { return onion_; }
  [[nodiscard]] const onion::Onion& onion() const { return onion_; }
  [[nodiscard]] const Outbox& outbox() const { return outbox_; }
  [[nodiscard]] const ratchet::Ratchets& ratchets() const { return ratchets_; }
  [[nodiscard]] const std::optional<account::Account>& account() const { return account_; }
  [[nodiscard]] const std::optional<account::DeviceList>& own_list() const { return own_list_; }
  [[nodiscard]] bool self_revoked() const { return self_revoked_; }
  [[nodiscard]] const std::string& profile_name() const { return profile_name_; }
  // The tables, for the client's own modules and tests.
  [[nodiscard]] client::Tables& tables() { return t_; }
  [[nodiscard]] const client::Tables& tables() const { return t_; }
  [[nodiscard]] const std::deque<ClientEvent>& events() const { return events_; }
  [[nodiscard]] std::uint64_t last_input() const { return last_input_; }
  [[nodiscard]] std::uint64_t last_pass() const { return last_pass_; }
  [[nodiscard]] std::uint64_t next_dial() const { return next_dial_; }
  [[nodiscard]] std::uint64_t startup_until() const { return startup_until_; }
  [[nodiscard]] std::uint64_t dht_started() const { return dht_started_; }
  [[nodiscard]] std::uint64_t progress_start() const { return progress_start_; }
  void set_progress_start(std::uint64_t now) {
    progress_start_ = now;
    t_.progress_stages.clear();
  }

 private:
  struct Counters {
    std::uint64_t io_recv = 0;
    std::uint64_t ml_drop = 0;
    std::uint64_t ml_joins = 0;
    std::uint64_t ml_boot = 0;
    std::uint64_t ml_pub = 0;
    std::uint64_t found = 0;
    std::uint64_t stale = 0;
    std::uint64_t net_changes = 0;
  };
  struct Opening;

  Client(std::unique_ptr<Store> store, ClientConfig config, crypto::Identity identity,
         client::RandomSource random);

  // Opening (client_open.cpp).
  void load_state(const Opening& opening);
  void load_multi_invites();
  void load_lobby();
  void load_pending_joins();
  void load_account(const Opening& opening);
  void load_contact_views();
  void load_peers();
  void load_groups();
  void load_settings();
  void load_route_line(std::string_view line);
  void load_contacts();
  void load_out_states();

  // Driving (client_drive.cpp).
  void reinstall_invites(std::uint64_t now);
  void prune_multi_invites(std::uint64_t now);
  void bind_contacts_at_relay(std::uint64_t now, const SocketAddr& relay);
  void ping(std::uint64_t now, const SocketAddr& to);
  bool take_stun_answer(std::uint64_t now, const SocketAddr& from, ByteView datagram);
  void handle_mainline(std::uint64_t now, const SocketAddr& from, ByteView datagram);
  void drain_forwarded(std::uint64_t now);
  std::optional<std::pair<SocketAddr, Bytes>> poll_mainline();
  void expire_attempts(std::uint64_t now);
  void step_attempts(std::uint64_t now);
  void run_pending_closes(std::uint64_t now);
  void run_upgrades(std::uint64_t now);

  // Node events (client_node_events.cpp).
  void on_conn_event(std::uint64_t now, std::uint64_t conn, const ConnEvent& e);
  void on_stream(std::uint64_t now, std::uint64_t conn, std::uint64_t stream);
  void on_datagram(std::uint64_t conn, std::uint64_t channel, const Bytes& data);
  void on_relay_bound(std::uint64_t now, const NodeEvent::RelayBound& e);
  void on_relay_signal(std::uint64_t now, const NodeEvent::RelaySignal& e);
  void on_punch_reply(std::uint64_t now, const NodeEvent::PunchSucceeded& e);
  void on_punch_expired(std::uint64_t now, const NodeEvent::PunchFailed& e);
  void on_dht_event(std::uint64_t now, const dht::DhtEvent& e);
  // The closed step of a connection: its state, its index entry when it is the
  // peer's current one (then Disconnected), its guest entry.
  void conn_gone(std::uint64_t conn);
  // Closes a connection here and runs its closed step at once: a local close
  // queues no event in the node.
  void close_conn(std::uint64_t conn, std::uint64_t code);

  // Sessions (client_sessions.cpp).
  void retire_conn(std::uint64_t now, std::uint64_t conn);
  void bring_into_service(std::uint64_t now, const NodeEvent::Connected& c, bool is_new,
                          std::uint8_t kind);
  void remake_contact(std::uint64_t now, const client::Id32& peer, const Secret<32>& exporter);
  void send_prekey_request(const client::Id32& peer);
  [[nodiscard]] std::optional<Secret<32>> ratchet_secret(const client::Id32& peer) const;
  void remove_attempts_of(const client::Id16& psk_id);
  [[nodiscard]] bool active_attempt_has(const client::Id16& psk_id) const;

  // Sending (client_send.cpp).
  bool send_on_conn(const client::Id32& peer, ByteView bytes);
  void deposit_pending(std::uint64_t now, const client::Id32& peer);
  void on_chat(std::uint64_t now, const client::Id32& sender, const envelope::Chat& chat);
  void acknowledge(const client::Id32& sender, const MessageId& id);
  // The stored IP mode: 1 and 2 as stored, any other record 0; without one, 2 while
  // protection is on, else 0.
  [[nodiscard]] std::uint8_t ip_mode() const;
  [[nodiscard]] bool has_stored(std::string_view key) const;
  [[nodiscard]] std::uint8_t power_tier() const { return power_tier_; }

  // Offline mailboxes and onion routing (client_offline.cpp, client_onion.cpp).
  [[nodiscard]] std::optional<std::uint64_t> offline_deadline() const;
  [[nodiscard]] std::uint64_t mail_time(std::uint64_t now) const;
  [[nodiscard]] std::optional<Bytes> mail_sealed(std::uint64_t now, const client::Id32& peer,
                                                 const client::Id16& item, ByteView envelope,
                                                 const mailbox::BoxKeys& keys, bool marked);
  void sweep_seals(std::uint64_t now);
  void send_fetch(std::uint64_t now, const SocketAddr& holder, const client::Id32& peer,
                  std::uint64_t epoch, const mailbox::MbMsg& fetch);
  void on_items(std::uint64_t now, const SocketAddr& holder, const mailbox::Items& items,
                const client::Id32& request);
  void on_mail_cookie(std::uint64_t now, const SocketAddr& holder, const mailbox::Cookie16& cookie,
                      const client::Id32& request);
  void on_mail_clock(std::uint64_t now, std::uint64_t holder_time, const client::Id32& request);
  // Records holder's cookie; false when it already held exactly this one.
  bool note_cookie(const SocketAddr& holder, const mailbox::Cookie16& cookie);
  [[nodiscard]] client::Id32 draw_id32();
  // Seam: the foreground flag of the power tiers (filled when B3-33 lands).
  [[nodiscard]] bool in_foreground() const { return power_tier() == 0; }
  // Seam: IP protection's allowance for direct traffic (filled when the IP
  // protection issue lands); none yet, so the gate stays closed without a relay.
  [[nodiscard]] bool direct_allowed() const { return false; }
  void on_onion_ad(const client::Id32& sender, const envelope::OnionAd& ad);
  [[nodiscard]] const onion::NodeId& node_id_for(const client::Id32& identity) const;
  [[nodiscard]] std::optional<std::uint64_t> cover_deadline() const;
  Bytes announced_ad_;
  std::uint64_t keepalive_total_ = 0;
  mutable std::map<client::Id32, onion::NodeId> node_ids_;
  // What the router's accepted sender keys were last built from (Ads, contacts).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> accepted_from_;

  template <class E>
  void queue(E e) {
    events_.push_back(ClientEvent{std::move(e)});
  }

  std::unique_ptr<Store> store_;
  ClientConfig config_;
  client::RandomSource random_;
  crypto::Identity identity_;
  Node node_;
  DhtService* dht_ = nullptr;          // owned by node_
  ForwardService* forward_ = nullptr;  // owned by node_
  RelayService* relay_ = nullptr;      // owned by forward_
  PunchService* punch_ = nullptr;      // owned by node_
  onion::Onion onion_;
  ratchet::Ratchets ratchets_;
  Outbox outbox_;
  std::unique_ptr<mainline::Mainline> mainline_;
  std::optional<account::Account> account_;
  std::optional<account::DeviceList> own_list_;
  bool self_revoked_ = false;
  std::string profile_name_;
  std::optional<std::pair<client::Id32, std::uint64_t>> pending_link_;
  std::deque<ClientEvent> events_;
  std::deque<std::pair<SocketAddr, Bytes>> outgoing_;
  client::Tables t_;
  udp::NetShared net_;
  NatKa natka_;
  std::optional<SocketAddr> mapped_addr_;
  std::optional<SocketAddr> pool_relay_;
  std::vector<SocketAddr> relay_pool_;
  std::set<SocketAddr> seed_avoid_;
  Counters counters_;
  std::uint64_t last_input_ = 0;
  std::uint64_t last_pass_ = 0;
  std::uint64_t next_dial_ = 0;
  std::uint64_t startup_until_ = 0;
  std::uint64_t progress_start_ = 0;
  std::uint64_t dht_started_ = 0;
  std::uint64_t next_tick_ = 0;
  std::uint64_t next_stun_ = 0;
  std::uint64_t moved_until_ = 0;
  std::uint8_t power_tier_ = 0;
  bool mainline_direct_ = false;
  bool addr_observed_ = false;
  std::uint64_t now_ = 0;  // the time of the input being handled
};

}  // namespace wxr
