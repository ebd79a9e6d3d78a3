#pragma once
// The client engine: one sans-I/O state machine that owns the store, the peer node
// with its services, the onion router, the ratchets, the outbox, the logs, the
// account and the areas of the messenger's features. Groups, invites, offline
// mailboxes, file transfer, the own account, contact rendezvous, the relays, and
// the NAT keep-alive with the IP-protection records are areas of their own
// (groups.h, invites.h, offline.h, files.h, account.h, rendezvous.h, relays.h,
// reach.h): each owns its tables and reaches the shared parts through a
// client::Context; the tables of the features not yet split sit in client::Tables
// (state.h). The
// network task owns the one Client and is the only code that calls it: it starts
// it, hands it datagrams, runs its timer pass, drains its datagrams and events and
// sleeps until its next deadline. Times are microseconds since the UNIX epoch, given by the caller.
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
#include "client/account.h"
#include "client/cands.h"
#include "client/client_gpolicy.h"
#include "client/config.h"
#include "client/events.h"
#include "client/files.h"
#include "client/groups.h"
#include "client/invites.h"
#include "client/offline.h"
#include "client/rendezvous.h"
#include "client/reach.h"
#include "client/relays.h"
#include "client/state.h"
#include "client/views.h"
#include "keys/account.h"
#include "keys/code.h"
#include "keys/crypto.h"
#include "keys/invite.h"
#include "messaging/backup.h"
#include "messaging/envelope.h"
#include "messaging/mailbox.h"
#include "messaging/outbox.h"
#include "messaging/ratchets.h"
#include "overlay/dht_service.h"
#include "overlay/forward.h"
#include "overlay/mainline.h"
#include "overlay/node.h"
#include "overlay/onion.h"
#include "overlay/punch.h"
#include "overlay/relay.h"
#include "store/store.h"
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
// Seconds as microseconds, the largest value when they do not fit.
[[nodiscard]] inline std::uint64_t sat_micros(std::uint64_t s) {
  return s > UINT64_MAX / 1'000'000 ? UINT64_MAX : s * 1'000'000;
}
// The contact keys: HKDF-SHA256 with salt "wxr/v1/contact" over the contact secret.
[[nodiscard]] Id32 contact_relay_token(const Secret<32>& secret);
// The id under which a receipt or an own-device copy is queued and deposited: the
// first 16 bytes of BLAKE3 derive_key("wxr/v1/receipt-id") over label and message id.
[[nodiscard]] Id16 receipt_id(std::string_view label, const MessageId& id);
// The outbox id of a forwarded group message: derive_key("wxr/v1/fwd-id") over the
// message id and its author, first 16 bytes; one queued copy per peer.
[[nodiscard]] Id16 forward_id(const Id16& message_id, const Id32& author);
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
  // The same with the datagram written to a caller buffer (its contents replaced, its
  // capacity reused): the destination, or nothing with datagram left as it was.
  [[nodiscard]] std::optional<SocketAddr> poll_transmit_into(std::uint64_t now, Bytes& datagram);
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
  void set_ip_protect(std::uint64_t now, bool on) { reach().set_ip_protect(now, on); }
  [[nodiscard]] bool ip_protect() const { return config_.ip_protect; }
  [[nodiscard]] bool lan_after_internet() const { return config_.lan_after_internet; }
  [[nodiscard]] udp::NetShared& net() { return net_; }
  [[nodiscard]] const udp::NetShared& net() const { return net_; }
  [[nodiscard]] bool stun_allowed() const { return reach().stun_allowed(); }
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


  // ---- Sessions (client_sessions.cpp) ----

  // A handshake completed: decides what the session means and brings a kept one
  // into service.
  void on_connected(std::uint64_t now, const NodeEvent::Connected& c);
  // Closes every connection, each peer told at once: the engine is quitting.
  void close_all(std::uint64_t now);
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
  [[nodiscard]] bool has_consent(const client::Id32& identity, bool near) const {
    return reach().has_consent(identity, near);
  }
  [[nodiscard]] bool consent_for_addr(const client::Id32& identity, const SocketAddr& a) const {
    return reach().consent_for_addr(identity, a);
  }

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
  // The own-send path; none when the conversation is not a sibling device's.
  [[nodiscard]] std::optional<MessageId> send_through_own_device(std::uint64_t now,
                                                                 const ConvId& conv, ByteView body);
  // Sends everything due for the peer.
  void flush_outbox(std::uint64_t now, const client::Id32& peer);
  // Sends one envelope now; false when the peer cannot be reached.
  bool send_envelope(const client::Id32& peer, const Envelope& envelope);
  bool send_encoded(const client::Id32& peer, const Bytes& encoded);
  // A receipt the peer cannot take now is deposited and also held until the peer
  // is reachable again; the receiver ignores the second copy.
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

  // ---- Views, contacts, power, tick and meetings (client_views.cpp,
  //      client_contacts.cpp, client_tick.cpp, client_meet.cpp) ----

  // Every entry of the conversation's log in log order; empty without a log.
  [[nodiscard]] std::vector<Entry> entries(const ConvId& conv) const;
  // At most limit entries ending before `before` (the newest without it), oldest first.
  [[nodiscard]] std::vector<Entry> entries_page(const ConvId& conv,
                                                const std::optional<EntryKey>& before,
                                                std::size_t limit) const;
  // The stored read mark of the conversation (0 when none or not 8 bytes).
  [[nodiscard]] std::uint64_t read_mark(const ConvId& conv) const;
  // Raises the read mark to the message's counter (never lowers it) and sends the
  // message's author a read receipt, unless the author is this device or the
  // conversation is the saved-messages one. Nothing for an unknown message.
  void mark_read(const ConvId& conv, const MessageId& id);
  // Entries of other accounts' devices above the read mark.
  [[nodiscard]] std::size_t unread_count(const ConvId& conv) const;
  // (conversation, unread count) for every conversation with unread entries.
  [[nodiscard]] std::vector<std::pair<ConvId, std::size_t>> unread_all() const;
  // Removes every entry with the id from the log and the store; nothing is sent.
  // True when one was removed.
  bool forget_message(const ConvId& conv, const MessageId& id);
  // Sends the typing state (0 off, 1 typing, 2 recording; more counts as 2) on
  // datagram channel 8 to every connected, accepted, unblocked contact of the
  // conversation; the number of datagrams. A repeat of the same non-off state
  // within 3 s sends nothing.
  std::size_t send_typing_state(std::uint64_t now, const ConvId& conv, std::uint8_t state);

  // Deletes the peer's pending-request record and re-announces the onion Ad.
  void accept_request(const client::Id32& identity);
  // On: stores "blocked/" and closes a live connection at once (code 0, with its
  // Disconnected). Off: deletes the record.
  void set_blocked(const client::Id32& identity, bool on);
  // Removes the contact, its keys (the node refuses its PSK from then on), its
  // relay binding and its per-contact records; the log, "pname/", "prelay/",
  // "paddrs/", "blocked/" and consents stay. False when it is not a contact.
  bool delete_contact(std::uint64_t now, const client::Id32& identity);
  // A received hello (after the dispatcher stored its addresses): the cleaned
  // name (Profile when it changed), the relay, the device list, helper adoption.
  void on_hello(std::uint64_t now, const client::Id32& identity, std::string_view name,
                const std::optional<SocketAddr>& relay, ByteView device_list);
  // The own display name (first 64 characters), stored and sent in a hello to
  // every connected peer.
  void set_name(std::string_view text);
  // Stores (or, absent or empty, deletes) the push token and queues a PushToken to
  // each recipient that is a contact, not revoked, not a request and without a
  // changed key.
  void set_push_token(std::uint64_t now, const std::optional<Bytes>& token,
                      const std::vector<client::Id32>& recipients);
  [[nodiscard]] std::optional<Bytes> meta_get(std::string_view key) const;
  // An empty value deletes the key.
  void meta_put(std::string_view key, ByteView value);
  // The application keys under the prefix, without "meta/", in ascending order.
  [[nodiscard]] std::vector<std::string> meta_keys(std::string_view prefix) const;
  // One view per contact, in contacts-table order.
  [[nodiscard]] std::vector<client::ContactInfo> contact_info() const;
  [[nodiscard]] client::ContactInfo contact_info_of(const client::Id32& identity) const;
  [[nodiscard]] std::uint8_t protection(const client::Id32& identity) const {
    return reach().protection(identity);
  }

  // The host's power report: records the flags, sets the node's relay-allowed
  // flag and re-announces the onion Ad when its relay flag changed.
  void set_power(bool charging, bool unmetered, bool saver);
  // The host's device state; a more active tier makes dialing and the tick due now.
  void set_device_state(std::uint64_t now, bool screen_off, bool battery_low);
  // The application came to (or left) the foreground; coming makes dialing and
  // the mailbox fetch due now.
  void set_foreground(std::uint64_t now, bool on);
  [[nodiscard]] const client::Power& power() const { return power_; }
  [[nodiscard]] std::uint8_t power_tier() const { return power_.tier(); }
  // The periodic tick; the timer pass calls it on every pass and its body runs
  // at next_tick.
  void tick(std::uint64_t now);
  [[nodiscard]] std::uint64_t next_tick() const { return next_tick_; }
  [[nodiscard]] std::uint64_t dht_ready_at() const { return dht_ready_at_; }

  // A meeting message to a connected peer: reliable ones framed on stream 6,
  // unreliable ones of at most 1,174 bytes as one datagram on channel 9 (longer
  // ones framed on stream 6, or dropped while it is full). False without a
  // connection, or for a message too long to frame (nothing queued).
  bool meet_send(const client::Id32& peer, ByteView message, bool reliable);
  // One media packet on channel 10; false without a connection or over 1,174 bytes.
  bool meet_media_send(const client::Id32& peer, ByteView packet);
  // One media-proxy datagram on channel 7; false without a connection or over 1,174
  // bytes.
  bool media_send(const client::Id32& peer, ByteView datagram);
  // The unacknowledged bytes of stream 6 (0 when unused); none without a connection.
  [[nodiscard]] std::optional<std::uint64_t> meet_unacked(const client::Id32& peer);
  // ---- Invites, short codes and multi-invites (client/invites.h) ----

  [[nodiscard]] client::Invites& invites() {
    invites_.ctx_.client_ = this;
    return invites_;
  }
  [[nodiscard]] const client::Invites& invites() const {
    return const_cast<Client*>(this)->invites();
  }
  // The engine API's and the benchmarks' entry points, to be called on the area
  // directly once the API moves.
  invite::Invite create_invite_with(std::uint64_t now, std::uint64_t ttl_s, std::uint8_t flags) {
    return invites().create_invite_with(now, ttl_s, flags);
  }
  std::string invite_code(std::uint64_t now, const invite::Invite& invite) {
    return invites().invite_code(now, invite);
  }
  bool redeem_code(std::uint64_t now, std::string_view text, bool as_device = false) {
    return invites().redeem_code(now, text, as_device);
  }
  std::expected<void, invite::InviteError> accept_invite(std::uint64_t now,
                                                         std::string_view link) {
    return invites().accept_invite(now, link);
  }
  std::expected<void, invite::InviteError> accept_guest_invite(std::uint64_t now,
                                                               std::string_view link) {
    return invites().accept_guest_invite(now, link);
  }
  std::expected<void, invite::InviteError> accept_link_invite(std::uint64_t now,
                                                              std::string_view link) {
    return invites().accept_link_invite(now, link);
  }
  void revoke_invite(const client::Id16& psk_id) { invites().revoke_invite(psk_id); }
  std::optional<invite::Invite> create_multi_invite(std::uint64_t now, std::uint8_t kind,
                                                    const client::Id16& target, std::uint64_t ttl_s,
                                                    std::uint32_t uses, bool approval) {
    return invites().create_multi_invite(now, kind, target, ttl_s, uses, approval);
  }
  bool revoke_multi_invite(const client::Id16& invite_id) {
    return invites().revoke_multi_invite(invite_id);
  }
  std::optional<invite::Invite> rotate_multi_invite(std::uint64_t now,
                                                    const client::Id16& invite_id) {
    return invites().rotate_multi_invite(now, invite_id);
  }
  [[nodiscard]] std::optional<client::MultiInvite> multi_invite_info(
      const client::Id16& invite_id) const {
    return invites().multi_invite_info(invite_id);
  }
  [[nodiscard]] std::vector<std::pair<client::Id32, client::Id16>> join_lobby() const {
    return invites().join_lobby();
  }
  bool approve_joiner(std::uint64_t now, const client::Id32& joiner) {
    return invites().approve_joiner(now, joiner);
  }
  bool deny_joiner(const client::Id32& joiner) { return invites().deny_joiner(joiner); }
  void on_invite_status(std::uint64_t now, const client::Id32& inviter, std::uint8_t status) {
    invites().on_invite_status(now, inviter, status);
  }

  // What the invites area asks of the areas still on the client.
  // Dials the inviter of an accepted invite: the progress clock starts again, its
  // addresses and extra nodes bootstrap the DHT, its slot is made, its direct
  // addresses dialled and its relay met (bound later under IP protection).
  void dial_inviter(std::uint64_t now, const invite::Invite& invite);
  // Makes the periodic tick due now.
  void tick_due(std::uint64_t now) { next_tick_ = now; }
  // Records a connect-progress stage at ms after the progress start.
  void add_progress_stage(std::string_view stage, std::uint64_t ms) {
    t_.progress_stages.emplace_back(stage, ms);
  }
  // Every guest as (identity, target), in table order.
  [[nodiscard]] std::vector<std::pair<client::Id32, client::Id16>> guests() const;

  // ---- Contact rendezvous (client/rendezvous.h) ----

  [[nodiscard]] client::Rendezvous& rendezvous() {
    rendezvous_.ctx_.client_ = this;
    return rendezvous_;
  }
  [[nodiscard]] const client::Rendezvous& rendezvous() const {
    return const_cast<Client*>(this)->rendezvous();
  }
  // The calls', the sessions' and the tests' entry points, to be called on the area
  // directly once they move.
  void publish_rendezvous(std::uint64_t now) { rendezvous().publish(now); }
  void connect_contact(std::uint64_t now, const client::Id32& identity) {
    rendezvous().connect_contact(now, identity);
  }
  [[nodiscard]] std::optional<std::uint64_t> next_rdv_publish() const {
    return rendezvous().next_publish();
  }

  // ---- Local addresses and network changes (client_rendezvous.cpp) ----

  // Whether a local address may be dialled or handed to the DHT while LAN paths
  // come after internet ones.
  [[nodiscard]] bool lan_addr_allowed(const std::optional<client::Id32>& peer,
                                      const SocketAddr& a) const;
  [[nodiscard]] std::uint64_t rdv_hurry_until() const { return rdv_hurry_until_; }
  [[nodiscard]] std::uint64_t net_changes() const { return counters_.net_changes; }
  // ---- Offline mailboxes (client/offline.h) ----

  [[nodiscard]] client::Offline& offline() {
    offline_.ctx_.client_ = this;
    return offline_;
  }
  [[nodiscard]] const client::Offline& offline() const {
    return const_cast<Client*>(this)->offline();
  }
  // The benchmarks' entry points, to be called on the area directly.
  void fetch_mail(std::uint64_t now) { offline().fetch_mail(now); }
  void retransmit_deposits(std::uint64_t now) { offline().retransmit_deposits(now); }
  void deposit_connected(std::uint64_t now) { offline().deposit_connected(now); }

  // What the offline area asks of the areas still on the client.
  [[nodiscard]] const std::map<client::Id32, client::Contact>& contacts() const {
    return t_.contacts;
  }
  [[nodiscard]] const client::Contact* find_contact(const client::Id32& identity) const;
  // A live connection is indexed for the identity.
  [[nodiscard]] bool is_connected(const client::Id32& identity) const;
  // The relay the peer last announced.
  [[nodiscard]] std::optional<SocketAddr> peer_relay(const client::Id32& identity) const;

  // ---- Onion routing (client_onion.cpp) ----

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
  // ---- Groups (client/groups.h) ----

  [[nodiscard]] client::Groups& groups() {
    groups_.ctx_.client_ = this;
    return groups_;
  }
  // The const form points the area at this client too: a moved client hands out
  // its areas with the context it has now.
  [[nodiscard]] const client::Groups& groups() const {
    return const_cast<Client*>(this)->groups();
  }
  // The engine API's and the benchmarks' entry points, to be called on the area
  // directly once the API moves.
  client::Id16 create_group(std::string_view name) { return groups().create_group(name); }
  [[nodiscard]] std::optional<std::string> group_name(const client::Id16& g) const {
    return groups().group_name(g);
  }
  [[nodiscard]] std::vector<client::Id32> group_members(const client::Id16& g) const {
    return groups().group_members(g);
  }
  [[nodiscard]] const std::map<client::Id16, mls::Group>& group_states() const {
    return groups().tables().groups;
  }
  [[nodiscard]] std::vector<client::Id16> left_group_ids() const {
    return groups().left_group_ids();
  }
  [[nodiscard]] GroupPolicy group_policy(const client::Id16& g) const {
    return groups().group_policy(g);
  }
  [[nodiscard]] bool is_group_admin(const client::Id16& g, const client::Id32& key) const {
    return groups().is_group_admin(g, key);
  }
  [[nodiscard]] std::optional<client::Id32> group_admin(const client::Id16& g) const {
    return groups().group_admin(g);
  }
  bool set_group_policy(std::uint64_t now, const client::Id16& g,
                        std::vector<client::Id32> admins, bool send, bool info) {
    return groups().set_group_policy(now, g, std::move(admins), send, info);
  }
  bool put_group_policy(std::uint64_t now, const client::Id16& g,
                        std::vector<client::Id32> admins, bool send, bool info, bool ann) {
    return groups().put_group_policy(now, g, std::move(admins), send, info, ann);
  }
  bool update_group_path(std::uint64_t now, const client::Id16& g) {
    return groups().update_group_path(now, g);
  }
  bool remove_group_member(std::uint64_t now, const client::Id16& g, const client::Id32& m) {
    return groups().remove_group_member(now, g, m);
  }
  void leave_group(const client::Id16& g) { groups().leave_group(g); }
  [[nodiscard]] std::optional<std::pair<Secret<32>, std::uint64_t>> group_exporter(
      const client::Id16& g, ByteView context) const {
    return groups().group_exporter(g, context);
  }
  void note_group_ask(std::uint64_t now, const client::Id16& g, const client::Id32& peer) {
    groups().note_group_ask(now, g, peer);
  }
  bool own_commit(std::uint64_t now, const client::Id16& g, std::vector<mls::KeyPackage> adds,
                  std::vector<client::Id32> removes) {
    return groups().own_commit(now, g, std::move(adds), std::move(removes));
  }
  void add_from_key_package(std::uint64_t now, const client::Id32& sender,
                            const client::Id16& g, ByteView key_package) {
    groups().add_from_key_package(now, sender, g, key_package);
  }
  void join_from_welcome(std::uint64_t now, const client::Id16& g, std::string_view name,
                         ByteView welcome) {
    groups().join_from_welcome(now, g, name, welcome);
  }
  void apply_group(std::uint64_t now, const client::Id32& peer, ByteView message) {
    groups().apply_group(now, peer, message);
  }

  // What the groups area asks of the areas still on the client.
  // The device's account when it is a contact's device (not an own one).
  [[nodiscard]] std::optional<client::Id32> contact_account(const client::Id32& device) const;
  // The account of a contact's device or of an own active device.
  [[nodiscard]] std::optional<client::Id32> account_of(const client::Id32& device) const;
  [[nodiscard]] bool is_contact(const client::Id32& identity) const;
  // The conversation's log, made empty when there is none.
  [[nodiscard]] ConversationLog& conversation_log(const ConvId& conv);
  // The conversation's log; nullptr without one.
  [[nodiscard]] ConversationLog* find_log(const ConvId& conv);
  [[nodiscard]] const ConversationLog* find_log(const ConvId& conv) const;
  // Settles the sender's outbox item: a Delivered receipt.
  void acknowledge(const client::Id32& sender, const MessageId& id);
  // ---- Own account and devices (client/account.h) ----

  [[nodiscard]] client::OwnAccount& own_account() {
    own_account_.ctx_.client_ = this;
    return own_account_;
  }
  [[nodiscard]] const client::OwnAccount& own_account() const {
    return const_cast<Client*>(this)->own_account();
  }
  using DeviceInfo = client::DeviceInfo;
  // The engine API's, the benchmarks' and the other modules' entry points, to be
  // called on the area directly once they move.
  void on_device_list(const client::Id32& sender, const account::DeviceList& list, bool adopt) {
    own_account().on_device_list(sender, list, adopt);
  }
  void publish_own_list(std::uint64_t now, const account::DeviceList& list,
                        const std::optional<client::Id32>& adopt) {
    own_account().publish_own_list(now, list, adopt);
  }
  bool approve_link(std::uint64_t now, const client::Id32& device, bool approve) {
    return own_account().approve_link(now, device, approve);
  }
  bool revoke_device(std::uint64_t now, const client::Id32& device) {
    return own_account().revoke_device(now, device);
  }
  std::uint8_t restore_root(const Secret<32>& seed) { return own_account().restore_root(seed); }
  [[nodiscard]] std::optional<invite::Invite> create_link_invite(std::uint64_t now) {
    return own_account().create_link_invite(now);
  }
  [[nodiscard]] std::vector<DeviceInfo> devices() const { return own_account().devices(); }
  void propose_link(std::uint64_t now, const client::Id32& device) {
    own_account().propose_link(now, device);
  }
  void welcome_own_device(std::uint64_t now, const client::Id32& device) {
    own_account().welcome_own_device(now, device);
  }
  void expect_link(std::uint64_t now, const client::Id32& inviter) {
    own_account().expect_link(now, inviter);
  }
  void link_invite_used(std::uint64_t now, const client::Id16& psk_id,
                        const client::Id32& device) {
    own_account().link_invite_used(now, psk_id, device);
  }
  [[nodiscard]] const std::optional<std::pair<client::Id32, std::uint64_t>>& pending_link() const {
    return own_account().pending_link();
  }
  void tick_account(std::uint64_t now) { own_account().tick(now); }
  [[nodiscard]] std::optional<std::uint64_t> account_deadline() const {
    return own_account().deadline();
  }
  void on_history(std::uint64_t now, const client::Id32& sender, const envelope::OwnSync& copy) {
    own_account().on_history(now, sender, copy);
  }
  std::size_t request_history(std::uint64_t now, bool force) {
    return own_account().request_history(now, force);
  }
  void want_history(std::uint64_t now) { own_account().want_history(now); }
  [[nodiscard]] bool history_wanted(std::uint64_t now) const {
    return own_account().history_wanted(now);
  }
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> history_fingerprint() const {
    return own_account().history_fingerprint();
  }
  [[nodiscard]] std::expected<std::pair<Bytes, std::size_t>, BackupError> history_export(
      std::uint64_t since_ms, const Secret<32>& key) const {
    return own_account().history_export(since_ms, key);
  }
  [[nodiscard]] std::expected<std::pair<std::size_t, std::size_t>, BackupError> history_import(
      const client::Id32& source, ByteView blob, const Secret<32>& key) {
    return own_account().history_import(source, blob, key);
  }
  [[nodiscard]] std::expected<Bytes, BackupError> backup_export(const BackupSecret& secret) const {
    return own_account().backup_export(secret);
  }
  void own_sync_queue(std::uint64_t now, std::uint8_t kind, const ConvId& conv,
                      const client::Id32& peer, const MessageId& mid, const client::Id32& from,
                      std::uint64_t counter, std::uint64_t time_ms, ByteView body,
                      const std::optional<client::Id32>& excluded) {
    own_account().own_sync_queue(now, kind, conv, peer, mid, from, counter, time_ms, body,
                                 excluded);
  }
  void own_sync_sent(std::uint64_t now, const ConvId& conv, const client::Id32& peer,
                     const Entry& entry, const std::optional<client::Id32>& excluded) {
    own_account().own_sync_sent(now, conv, peer, entry, excluded);
  }
  void own_sync_state(std::uint64_t now, const MessageId& mid, std::uint8_t state) {
    own_account().own_sync_state(now, mid, state);
  }
  void expire_history(std::uint64_t now) { own_account().expire_history(now); }

  // What the account area asks of the areas still on the client.
  // Stores and takes the own list: the device requests of its active devices go,
  // and their direct answers follow.
  void store_own_list(const account::DeviceList& list);
  // Replaces the own list, nothing else (recovery).
  void set_own_list(std::optional<account::DeviceList> list) { own_list_ = std::move(list); }
  // A contact's device list: its view, the accounts of its devices and the
  // devices it revokes.
  void on_contact_list(const client::Id32& sender, const account::DeviceList& list);
  // A verified list under a contact account's pinned Ed25519 root with another
  // post-quantum root: marks each contact device of the account as key-changed
  // (once until acknowledged). The list itself stays ignored.
  void contact_root_changed(const client::Id32& root);
  // Cuts a contact device off: its PSK, ratchet and connection; DeviceRevoked.
  // Nothing for this device, a non-contact or one already revoked.
  void forget_revoked_device(const client::Id32& device);
  // A new account: the own-device rendezvous starts.
  void start_own_rendezvous();
  // The name the peer last announced; nullptr without one.
  [[nodiscard]] const std::string* peer_name(const client::Id32& identity) const {
    const auto n = t_.peer_names.find(identity);
    return n == t_.peer_names.end() ? nullptr : &n->second;
  }
  [[nodiscard]] const std::map<ConvId, ConversationLog>& logs() const { return t_.logs; }
  // The delivery state recorded for a message outside the outbox.
  [[nodiscard]] std::optional<OutState> out_state(const MessageId& id) const {
    const auto o = t_.out_states.find(id);
    return o == t_.out_states.end() ? std::nullopt : std::optional<OutState>(o->second);
  }
  void set_out_state(const MessageId& id, OutState state) { t_.out_states[id] = state; }

  // ---- Contact verification (client_verify.cpp) ----

  // Whether the contact is verified afterwards. A code, when given, must match.
  bool set_verified(const client::Id32& contact, bool on, std::optional<std::string_view> code);
  [[nodiscard]] bool attest_pending(const client::Id32& contact) const;
  bool accept_attest(const client::Id32& contact);
  // Queues an attestation for a verified, unblocked contact; whether queued.
  bool send_verify_attest(const client::Id32& contact);
  // Sends a queued attestation when the contact is connected.
  void flush_verify_attest(const client::Id32& contact);
  void mark_key_changed(const client::Id32& contact);
  void ack_key_change(const client::Id32& contact);
  // ---- File transfer (client/files.h) ----

  [[nodiscard]] client::Files& files() {
    files_.ctx_.client_ = this;
    return files_;
  }
  [[nodiscard]] const client::Files& files() const { return const_cast<Client*>(this)->files(); }
  // The engine API's and the benchmarks' entry points, to be called on the area
  // directly once the API moves.
  [[nodiscard]] files::FileResult<files::Manifest> share_path(const std::string& path) {
    return files().share_path(path);
  }
  std::vector<client::Id32> push_to_holders(std::uint64_t now, const client::FileId& file,
                                            const client::Id32& recipient,
                                            const std::vector<client::Id32>& candidates,
                                            std::uint64_t lifetime_s) {
    return files().push_to_holders(now, file, recipient, candidates, lifetime_s);
  }
  files::FileResult<void> download_to(const files::Manifest& manifest, const std::string& path,
                                      const std::vector<client::Id32>& peers) {
    return files().download_to(manifest, path, peers);
  }
  void pause_download(const client::FileId& file) { files().pause_download(file); }
  void cancel_download(const client::FileId& file) { files().cancel_download(file); }
  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> download_progress(
      const client::FileId& file) const {
    return files().download_progress(file);
  }
  void schedule_downloads(std::uint64_t now) { files().schedule_downloads(now); }
  [[nodiscard]] const client::FileTables& file_tables() const { return files().tables(); }

  // What the files area asks of the areas still on the client.
  // The connection indexed for the identity, and the first one indexed.
  [[nodiscard]] std::optional<std::uint64_t> connection_of(const client::Id32& identity) const;
  [[nodiscard]] std::optional<std::uint64_t> any_connection() const;

  // ---- Contact verification for the engine API (client_conv_api.cpp) ----

  // Whether code is the contact's current safety code; changes nothing. False for
  // an identity that is no contact.
  [[nodiscard]] bool code_matches(const client::Id32& contact, std::string_view code) const;

  // ---- NAT keep-alive, relays, IP protection and nearby hooks (client/reach.h,
  //      client/relays.h, client_protect.cpp, client_nearby.cpp) ----

  // The NAT keep-alive estimator and the IP-protection records (client/reach.h).
  [[nodiscard]] client::Reach& reach() {
    reach_.ctx_.client_ = this;
    return reach_;
  }
  [[nodiscard]] const client::Reach& reach() const { return const_cast<Client*>(this)->reach(); }
  void natka_tick(std::uint64_t now) { reach().natka_tick(now); }
  [[nodiscard]] const std::optional<SocketAddr>& mapped_addr() const { return mapped_addr_; }
  // The relay pool, the adopted relay and the helper relay (client/relays.h).
  [[nodiscard]] client::Relays& relays() {
    relays_.ctx_.client_ = this;
    return relays_;
  }
  [[nodiscard]] const client::Relays& relays() const {
    return const_cast<Client*>(this)->relays();
  }
  // What the relays area asks of the areas still on the client.
  // The configured relay (a contact's helper relay, or none).
  void set_configured_relay(std::optional<SocketAddr> relay) { config_.relay = relay; }
  // Pings the address with a DHT ping.
  void ping(std::uint64_t now, const SocketAddr& to);
  // Every slot publishes and looks up now, base interval at most 5 s, peer time
  // forgotten: the adopted relay changed.
  void slots_relay_changed(std::uint64_t now);
  // IP protection's entry points for the engine API, the sessions, the benchmarks
  // and the tests (client/reach.h), to be called on the area directly once they move.
  [[nodiscard]] std::uint8_t ip_mode() const { return reach().ip_mode(); }
  [[nodiscard]] bool ip_mode_set() const { return reach().ip_mode_set(); }
  void set_ip_mode(std::uint64_t now, std::uint8_t mode) { reach().set_ip_mode(now, mode); }
  [[nodiscard]] bool is_ip_verified(const client::Id32& identity) const {
    return reach().is_ip_verified(identity);
  }
  void set_ip_verified(std::uint64_t now, const client::Id32& identity, bool on) {
    reach().set_ip_verified(now, identity, on);
  }
  void set_direct_consent(std::uint64_t now, const client::Id32& identity, bool near, bool grant,
                          bool session_only) {
    reach().set_direct_consent(now, identity, near, grant, session_only);
  }
  void protect_put(std::string_view key, ByteView value) { reach().put(key, value); }
  void protect_delete(std::string_view key) { reach().del(key); }
  [[nodiscard]] bool key_exists(std::string_view key) const { return reach().key_exists(key); }
  [[nodiscard]] std::size_t key_cache_size() const { return reach().key_cache_size(); }
  // What the reach area asks of the areas still on the client.
  // The protect switch of the config, nothing else.
  void set_protect_switch(bool on) { config_.ip_protect = on; }
  // What turning protection on or off does to the schedules: dialing and STUN due
  // now, the relay wait and the consent prompts forgotten, every slot due, the
  // Mainline kicked, the network task woken.
  void protection_changed(std::uint64_t now);
  // Steps 2 to 5 of a grant for other paths (dialing, STUN, prompt, slot, upgrade).
  void consent_granted(std::uint64_t now, const client::Id32& identity, bool near);
  // Closes the direct connections (peer, connection) that lost their consent (code
  // 0, Disconnected), prunes the upgrade schedule of peers without consent for
  // other paths while protected, and makes dialing due.
  void close_unconsented(std::uint64_t now,
                         const std::vector<std::pair<client::Id32, std::uint64_t>>& lost);
  // The contacts named by rendezvous slots.
  [[nodiscard]] std::vector<client::Id32> slot_contacts() const;
  // Whether a relayed path is a relay chain: its forwarding name is a chain token.
  [[nodiscard]] bool is_chain_path(const Path& path) const;
  // Step 24 of the timer pass: the Mainline step runs only while IP protection
  // leaves Mainline traffic a way out; otherwise mainline_direct is cleared.
  void step_mainline(std::uint64_t now);
  [[nodiscard]] bool mainline_direct() const { return mainline_direct_; }
  // Puts a Mainline client in place (tests; the rendezvous module makes its own).
  void set_mainline(std::unique_ptr<mainline::Mainline> m) { mainline_ = std::move(m); }
  // (identity, nearby secret) of every non-revoked contact, under IP protection
  // only those with near consent; in contacts-table order.
  [[nodiscard]] std::vector<std::pair<client::Id32, Secret<32>>> nearby_secrets() const;
  // The mesh saw the contact at the address: it goes to the front of the contact's
  // announced addresses (at most 8) and is dialled unless connected; without
  // consent DirectConsentNeeded instead.
  void dial_nearby(std::uint64_t now, const client::Id32& identity, const SocketAddr& address);
  // ---- Rendezvous slots, the Mainline fallback and hole punching (client_mainline.cpp,
  //      client_slots.cpp) ----

  // Replaces the invite's slot (same relay token) with a new one; side 0 is the
  // inviter's (it lives until the invite's expiry), 1 the acceptor's (180 s).
  void add_invite_slot(std::uint64_t now, const invite::Invite& invite, std::uint8_t side);
  // Adds the contact's slot; nothing for a non-contact or when it has one already.
  void rendezvous_keys(std::uint64_t now, const client::Id32& identity);
  // The first own-DHT sequence of a slot: the larger of now in seconds and the
  // stored "mlseq/" value (only an exactly 8-byte value counts).
  [[nodiscard]] std::uint64_t slot_seq(const client::Id32& own_key, std::uint64_t now) const;
  // The rendezvous step of the periodic tick: pruning, own-DHT publishes and lookups.
  void tick_ml(std::uint64_t now);
  // The Mainline step of the timer pass; creates the Mainline client on first need.
  void tick_mainline(std::uint64_t now);
  // Takes the Mainline client's address vote and found items.
  void drain_mainline(std::uint64_t now);
  // Every slot needs Mainline from a second ago and is due for it now.
  void kick_mainline(std::uint64_t now);
  // The bootstrap table a Mainline client of this client is given (tests point it
  // at a simulated swarm).
  void set_mainline_bootstrap(std::vector<SocketAddr> table) { ml_bootstrap_ = std::move(table); }
  [[nodiscard]] const std::vector<client::MlSlot>& slots() const { return t_.ml.slots; }
  // Nothing until some slot needed it for a second.
  [[nodiscard]] const mainline::Mainline* mainline() const { return mainline_.get(); }
  // A found slot payload (publish time, then the peer's Cands): freshness, clock
  // skew, re-punching a live connection, the reveal rule, the punch plan, the relay
  // binding and, on the dialing side, the dials. Malformed or stale input is dropped.
  void on_slot_plain(std::uint64_t now, std::size_t slot, ByteView payload);
  // Dials the attempt's peer through its relay (once); whether a relayed dial is
  // under way. False without an attempt, for one without a relay, or of kind 1.
  bool dial_via_relay(std::uint64_t now, const client::Id32& key);
  // The root seed is stored and token is its own-device rendezvous relay token.
  [[nodiscard]] bool is_own_rdv_token(const client::Id32& token) const;
  // Redeems the own-device rendezvous for 1,800 s (at now = 0 only notes it for the tick).
  void own_rdv_start_redeem(std::uint64_t now);
  // Keeps the own-device slot and its PSK in place (redeeming or hosting).
  void own_rdv_refresh(std::uint64_t now);
  void refresh_own_rendezvous(std::uint64_t now) { own_rdv_refresh(now); }
  // The own-device step of session set-up for a session with PSK id psk_id.
  void own_rdv_connected(std::uint64_t now, const client::Id32& peer, const client::Id16& psk_id);
  [[nodiscard]] std::uint64_t own_rdv_until() const { return own_rdv_until_; }
  [[nodiscard]] bool own_rdv_deferred() const { return own_rdv_deferred_; }
  // The latest hole-punch decision, for the engine's status.
  [[nodiscard]] const std::optional<std::string>& last_punch() const { return last_punch_; }
  // A slot asked for a relay (the relay pool refresh takes it up).
  [[nodiscard]] bool slot_need_relay() const { return slot_need_relay_; }
  [[nodiscard]] const PunchService& punch_service() const { return *punch_; }

  // ---- State ----

  [[nodiscard]] Store& store() { return *store_; }
  [[nodiscard]] const Store& store() const { return *store_; }
  [[nodiscard]] const ClientConfig& config() const { return config_; }
  // The run-time switches the user flips: relaying for others, taking a contact's
  // helper relay.
  void set_help_others(bool on) { config_.help_others = on; }
  void set_accept_helpers(bool on) { config_.accept_helpers = on; }
  // The keep-alive estimator of this client's networks.
  [[nodiscard]] NatKa& natka() { return reach().natka(); }
  [[nodiscard]] const NatKa& natka() const { return reach().natka(); }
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
  [[nodiscard]] const std::optional<account::Account>& account() const {
    return own_account().account();
  }
  [[nodiscard]] const std::optional<account::DeviceList>& own_list() const { return own_list_; }
  [[nodiscard]] bool self_revoked() const { return own_account().self_revoked(); }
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
  friend class client::Context;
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
  void bind_contacts_at_relay(std::uint64_t now, const SocketAddr& relay);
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
  // Ends every connection attempt under psk_id, and the node's handshakes in flight
  // under it: whatever they would still bring is either spent or made already.
  void remove_attempts_of(const client::Id16& psk_id);
  [[nodiscard]] bool active_attempt_has(const client::Id16& psk_id) const;

  // Sending (client_send.cpp).
  bool send_on_conn(const client::Id32& peer, ByteView bytes);
  void deposit_pending(std::uint64_t now, const client::Id32& peer);
  void on_chat(std::uint64_t now, const client::Id32& sender, const envelope::Chat& chat);
  void on_hello_envelope(std::uint64_t now, const client::Id32& sender, const envelope::Hello& h);
  void on_prekey_request(const client::Id32& sender, const envelope::PrekeyRequest& r);
  void on_prekey(std::uint64_t now, const client::Id32& sender, const envelope::Prekey& p);
  void on_sealed(std::uint64_t now, const client::Id32& sender, const envelope::Sealed& s);
  [[nodiscard]] bool has_stored(std::string_view key) const;

  // Views, contacts, power, tick and meetings (client_views.cpp, client_contacts.cpp,
  // client_tick.cpp, client_meet.cpp).
  void tick_power(std::uint64_t now);
  void save_routes(std::uint64_t now);
  void tick_no_relay(std::uint64_t now);
  void check_stalls(std::uint64_t now);
  [[nodiscard]] bool reachable() const;
  // Makes the slots of a stalled contact due now.
  void slots_due_now(std::uint64_t now, const client::Id32& identity);
  // Some short-code slot is active.
  [[nodiscard]] bool short_code_active() const;
  // Removes the contact's rendezvous slot (nothing until rendezvous slots exist).
  void drop_slot(const client::Id32& identity);
  void poison_psk(const client::Id16& psk_id);
  client::Power power_;
  std::uint64_t dht_ready_at_ = 0;
  std::uint64_t next_dht_save_ = 0;
  std::uint64_t next_route_save_ = 0;
  std::uint64_t next_diag_ = 0;
  std::uint64_t no_relay_since_ = 0;
  bool routes_dirty_ = false;

  // Invites at session set-up (client_invites.cpp).
  // The join gate of a multi-invite session; false when the session stops here.
  bool multi_gate(std::uint64_t now, const NodeEvent::Connected& c);
  // The steps of on_connected, in its order. Each that answers false (or, for
  // settle_duplicate, true) has finished with the connection.
  bool admit_address(std::uint64_t now, const NodeEvent::Connected& c);
  void note_connected(std::uint64_t now, bool direct);
  bool settle_duplicate(std::uint64_t now, const NodeEvent::Connected& c);
  void admit_new_peer(std::uint64_t now, const NodeEvent::Connected& c, std::uint8_t kind_byte);
  bool admit_known_peer(std::uint64_t now, const NodeEvent::Connected& c);
  // A guest session is taken into service here; false when the session is none.
  bool guest_session(std::uint64_t now, const NodeEvent::Connected& c);
  // A finished DHT lookup of a short code or a contact record; false when it is
  // neither.
  bool on_invite_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d);
  // The timer steps of invites: deferred binds, the invites area's code retries and
  // code slots, the rendezvous publication.
  void run_invite_timers(std::uint64_t now);
  [[nodiscard]] std::optional<std::uint64_t> invite_deadline() const;
  std::uint64_t rdv_hurry_until_ = 0;

  // Onion routing (client_onion.cpp).
  // The offline area's deadline with the cover traffic's.
  [[nodiscard]] std::optional<std::uint64_t> offline_deadline() const;
  [[nodiscard]] bool in_foreground() const { return power_.foreground; }
  void on_onion_ad(const client::Id32& sender, const envelope::OnionAd& ad);
  [[nodiscard]] const onion::NodeId& node_id_for(const client::Id32& identity) const;
  [[nodiscard]] std::optional<std::uint64_t> cover_deadline() const;
  Bytes announced_ad_;
  std::uint64_t keepalive_total_ = 0;
  mutable std::map<client::Id32, onion::NodeId> node_ids_;
  // What the router's accepted sender keys were last built from (Ads, contacts).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> accepted_from_;


  // What address and protection changes do to the rendezvous slots
  // (client_protect.cpp): every slot publishes now (a new mapped address); every
  // slot due now without peer time (protection changed).
  void slots_publish_now(std::uint64_t now);
  void slots_all_due(std::uint64_t now);
  // Rendezvous slots and hole punching (client_mainline.cpp, client_slots.cpp).
  [[nodiscard]] std::optional<std::size_t> slot_of_token(const client::Id32& token) const;
  [[nodiscard]] std::optional<std::size_t> contact_slot(const client::Id32& identity) const;
  void remove_slots(const std::function<bool(const client::MlSlot&)>& doomed);
  // The contact's slot follows its secret: a slot made from another secret goes.
  void reslot_contact(const client::Id32& identity);
  // So does its rendezvous record: published again at once under the new secret,
  // the half-hour schedule unchanged.
  void contact_record_moved(std::uint64_t now, const client::Id32& identity) {
    rendezvous().contact_record_moved(now, identity);
  }
  [[nodiscard]] bool dht_knows_public_node() const;
  // Makes every slot due once, at the first rendezvous step whose own DHT knows a
  // node.
  void slots_meet_first_dht_node(std::uint64_t now);
  // The root seed is stored and psk_id is its own-device rendezvous PSK id.
  [[nodiscard]] bool own_rdv_psk(const client::Id16& psk_id) const;
  // A network change: every slot is due now and forgets the peer's record.
  void slots_network_changed(std::uint64_t now);
  // Session set-up's tail: an invite's slots go once its session is up.
  void drop_invite_slots(const client::Id16& psk_id);
  void publish_slot(std::uint64_t now, client::MlSlot& s, const ByteArray<32>& epoch, bool wanted,
                    bool own_slot);
  void lookup_slot(std::uint64_t now, client::MlSlot& s, const ByteArray<32>& epoch,
                   std::uint64_t next);
  // Starts the lookups of the due slots (slot index, next interval) that fit this
  // step's share and the lookup table, longest due first; the rest stay due.
  void start_slot_lookups(std::uint64_t now, const ByteArray<32>& epoch,
                          std::vector<std::pair<std::size_t, std::uint64_t>>& due);
  [[nodiscard]] Bytes slot_payload(std::uint64_t now, const client::MlSlot& s,
                                   const client::Cands& cands) const;
  [[nodiscard]] std::vector<std::size_t> ml_needed(std::uint64_t now, bool restricted,
                                                   const std::optional<client::Id32>& own) const;
  void ml_join(std::uint64_t now);
  void ml_put_get(std::uint64_t now, client::MlSlot& s, const ByteArray<32>& epoch,
                  const std::optional<client::Cands>& cands);
  void ml_own_slot(std::uint64_t now, const ByteArray<32>& epoch,
                   const std::optional<client::Id32>& own);
  [[nodiscard]] std::optional<client::Id32> own_rdv_token() const;
  // A finished own-DHT lookup of a slot; false when the id is no slot lookup's.
  bool on_slot_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d);
  // The slot part of an expired punch plan; false when no slot has the key.
  bool on_slot_punch_expired(std::uint64_t now, const client::Id32& key);
  void repunch_live(std::uint64_t now, std::size_t slot, std::uint64_t conn,
                    const client::Cands& offer);
  void bind_slot_relay(std::uint64_t now, const client::MlSlot& s, bool reveal,
                       const std::optional<SocketAddr>& ro, const std::optional<SocketAddr>& rp,
                       std::optional<SocketAddr>& r);
  void dial_slot(std::uint64_t now, const client::MlSlot& s, const client::Cands& offer,
                 bool reveal, bool punched, const std::optional<SocketAddr>& r);
  void run_relay_dial_retries(std::uint64_t now);
  // A connect-progress stage, its first time only, without an event.
  void record_stage(std::uint64_t now, std::string_view stage);
  // The relay-dial retries and, while slots exist, the next tick.
  [[nodiscard]] std::optional<std::uint64_t> slot_deadline() const;
  // What the relay upkeep gives: the relays this device's own devices run and a
  // fresh pool.
  [[nodiscard]] std::vector<SocketAddr> slot_own_relays() const;
  void slot_refresh_pool(std::uint64_t now);
  // Asks the relay upkeep for a relay as soon as it can.
  void slot_want_relay(std::uint64_t now);
  // IP protection's permission for Mainline traffic: mode 1, or a contact slot
  // with consent.
  [[nodiscard]] bool slot_mainline_allowed() const;
  std::optional<std::string> last_punch_;
  std::vector<SocketAddr> ml_bootstrap_ = mainline_fallback::default_table();
  std::uint64_t skew_noted_ = 0;
  std::uint64_t own_rdv_until_ = 0;
  std::uint64_t ml_next_boot_ = 0;
  std::uint64_t ml_next_export_ = 0;
  std::uint64_t next_own_refresh_ = 0;
  bool own_rdv_published_ = false;
  bool own_rdv_deferred_ = false;
  bool slot_need_relay_ = false;
  // The own DHT has known a node at some rendezvous step since the start.
  bool slots_saw_dht_node_ = false;

  // Receipts held for a peer that was unreachable (client_send.cpp), each also in
  // the store until the peer has it; stored: its record is already there.
  void hold_receipt(const client::Id32& peer, const client::Id16& deposit_id, const Bytes& encoded,
                    bool stored = false);
  void send_held_receipts(const client::Id32& peer);
  // Sends a receipt now when a route takes it, keeping a copy with the connection
  // until the peer is heard on it; false when nothing takes it. stored: it has a
  // record, dropped once the receipt needs no keeping.
  bool send_receipt(const client::Id32& peer, const client::Id16& deposit_id, const Bytes& encoded,
                    bool stored = false);
  // Holds again the receipts sent on conn before the peer was heard on it.
  void rehold_unheard(std::uint64_t conn);
  // The peer was first heard on conn: what was sent there arrived.
  void unheard_confirmed(std::uint64_t conn);
  void load_held_receipts();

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
  std::optional<account::DeviceList> own_list_;
  std::string profile_name_;
  std::deque<ClientEvent> events_;
  std::deque<std::pair<SocketAddr, Bytes>> outgoing_;
  client::Tables t_;
  client::Groups groups_;
  client::Invites invites_;
  client::Offline offline_;
  client::Files files_;
  client::OwnAccount own_account_;
  client::Rendezvous rendezvous_;
  client::Reach reach_;
  client::Relays relays_;
  udp::NetShared net_;
  std::optional<SocketAddr> mapped_addr_;
  std::set<SocketAddr> seed_avoid_;
  Counters counters_;
  std::uint64_t last_input_ = 0;
  std::uint64_t last_pass_ = 0;
  std::uint64_t next_dial_ = 0;
  std::uint64_t next_store_sync_ = 0;
  std::uint64_t startup_until_ = 0;
  std::uint64_t progress_start_ = 0;
  std::uint64_t dht_started_ = 0;
  std::uint64_t next_tick_ = 0;
  std::uint64_t next_stun_ = 0;
  std::uint64_t moved_until_ = 0;
  bool mainline_direct_ = false;
  bool addr_observed_ = false;
  std::uint64_t now_ = 0;  // the time of the input being handled
};

}  // namespace wxr
