#pragma once
// The client's plain value types and keyed tables: what the client holds besides
// its owned components. Every client module reads and writes these on the network
// task; nothing here locks.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/secret.h"
#include "client/client_mainline.h"
#include "client/invites.h"
#include "keys/account.h"
#include "messaging/framing.h"
#include "messaging/log.h"
#include "messaging/outbox.h"
#include "overlay/natview.h"

namespace wxr::client {

using Id32 = ByteArray<32>;
using Id16 = ByteArray<16>;

struct Contact {
  bool revoked = false;  // "revoked/" is stored: no PSK is installed for it
  Secret<32> secret;
};

// A connection attempt, keyed by its 32-byte relay token.
struct Attempt {
  std::uint8_t kind = 0;  // 0 to a contact or inviter, 1 upgrade of a relayed connection
  std::uint64_t upgrade_conn = 0;
  std::optional<SocketAddr> relay;
  Secret<32> signal_key;
  Id16 psk_id{};
  Secret<32> psk;
  std::uint64_t deadline = 0;
  std::uint64_t step_time = UINT64_MAX;  // none
  std::optional<Id32> expected_peer;
  bool active = false;
  bool signalled = false;
  bool relay_dialed = false;
  bool punching = false;
  bool dialed = false;
};

// The client's side of one node connection that session set-up admitted.
// Until the peer's first envelope arrives on a connection the peer may have refused
// it as a duplicate and dropped what came on it: the receipts sent on it meanwhile,
// to be held again if it goes before that.
struct SentReceipt {
  Id16 id{};
  Bytes encoded;
  bool stored = false;  // its "rcpt/" record is still in the store
};
struct Unheard {
  bool heard = false;
  std::vector<SentReceipt> receipts;
};

struct ConnState {
  Id32 peer{};
  Secret<32> exporter;
  std::map<std::uint64_t, Framer> framers;  // by stream id
  Unheard unheard;
  // When a dial of the peer lost to this connection, which must be heard from
  // since to stay the survivor; 0 while nobody doubted it.
  std::uint64_t doubted_since = 0;
  // Since when what is sent to the peer goes out on this connection under the
  // ratchet session in use: items sent before may never have been read.
  std::uint64_t sending_since = 0;
};

// The session that last made or remade the contact with a peer.
struct RecentSession {
  Secret<32> exporter;
  Id16 psk_id{};
  std::uint64_t conn = 0;
  std::uint64_t time = 0;
};

// A relayed connection the timer pass tries to move to a direct path.
struct Upgrade {
  std::uint32_t tries = 0;
  std::uint64_t next = 0;
  std::uint64_t conn = 0;
};

struct PendingClose {
  std::uint64_t time = 0;  // 0: the next pass schedules it 1 s ahead
  std::uint64_t conn = 0;
};

struct LastRoute {
  std::string_view word;  // "direct", "relay" or "lan"
  std::uint64_t seconds = 0;
  friend bool operator==(const LastRoute&, const LastRoute&) = default;
};

struct StunTx {
  SocketAddr server;
  std::uint64_t sent = 0;
};

// The keyed tables, grouped so the client's modules can share them.
struct Tables {
  // Contacts and their keys.
  std::map<Id32, Contact> contacts;
  std::map<Id16, Id32> psk_index;
  std::map<Id32, Id32> relay_token_index;
  std::map<Id32, Attempt> attempts;
  std::map<Id32, std::uint64_t> connection_index;
  // Sessions.
  std::map<std::uint64_t, ConnState> conn_states;
  std::map<Id32, RecentSession> recent_sessions;
  std::map<std::uint64_t, bool> conn_initiator;
  std::set<std::uint64_t> dial_index;    // connections dialled for an invite
  std::set<std::uint64_t> dialed_conns;  // connections started by the dialing pass
  std::set<std::uint64_t> check_handled;
  std::vector<PendingClose> pending_closes;
  std::map<Id32, Upgrade> upgrades;
  std::map<Id32, Id16> guests;
  // Conversations.
  std::map<ConvId, ConversationLog> logs;
  std::map<MessageId, OutState> out_states;
  // Accounts of contacts.
  std::map<Id32, account::ContactView> contact_views;
  std::map<Id32, Id32> device_accounts;
  // Peers.
  std::map<Id32, std::string> peer_names;
  std::map<Id32, SocketAddr> peer_relays;
  std::map<Id32, std::vector<SocketAddr>> announced_addrs;
  std::map<Id32, SocketAddr> last_direct;
  std::map<Id32, LastRoute> last_routes;
  // NAT view inputs.
  std::map<ByteArray<12>, StunTx> stun_pending;
  std::vector<natview::Observation> stun_observations;
  // Connect progress: the first time of each stage word.
  std::vector<std::pair<std::string_view, std::uint64_t>> progress_stages;
  // Views and the tick (client_views.cpp, client_tick.cpp).
  std::map<Id32, std::uint64_t> stalled;           // identity → end of its stall mark
  // Connection id → (start of its silence, its last receive then) while data it
  // sent waits for an answer.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> waiting_since;
  std::map<Id32, std::uint64_t> consent_notified;  // identity → last consent prompt
  std::map<ConvId, std::uint64_t> typing_sent;     // last non-off send, 0 after off
  std::map<ConvId, std::uint8_t> typing_state;     // last state sent
  // Accepted invites' relay bindings held back under IP protection
  // (client_invites.cpp, client_protect.cpp); the invite tables themselves are the
  // invites area's.
  std::vector<DeferredBind> deferred_binds;
  // Rendezvous slots and the Mainline fallback (client_mainline.cpp, client_slots.cpp).
  MlTables ml;
  // Receipts not sent directly, oldest first, by receipt id (client_send.cpp); each
  // has its "rcpt/" record, which carries the order in held_receipt_seq.
  std::map<Id32, std::deque<std::pair<Id16, Bytes>>> held_receipts;
  std::uint64_t held_receipt_seq = 0;  // the next record's place in that order
};

// One observation per reporter address, the first claim kept, the oldest dropped
// beyond the cap (answers come from arbitrary peers).
inline constexpr std::size_t kMaxObservations = natview::Observations::kMaxObservations;
// Receipts held per unreachable peer for its next connection.
inline constexpr std::size_t kMaxHeldReceipts = 1024;
void add_observation(std::vector<natview::Observation>& list, const SocketAddr& reporter,
                     const SocketAddr& observed);

}  // namespace wxr::client
