#pragma once
// The engine's offline-mode state: the running mesh node, the per-chat offline keys
// copied from the client, the discovery beacon's runtime state and the contacts
// recently recognised on the local network; and the inbound link filter, which
// while the inbound restriction is on admits a connection only from an address
// recognised in a beacon within the last 30 s, and a loopback connection only as
// often as a local bridge was announced.
//
// The mesh side never reaches the client engine itself: the engine hands it an
// OfflineHost, through which the keys are read, nearby contacts dialled and JSON
// events emitted.
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/secret.h"
#include "mesh/lib.h"
#include "mesh/node.h"
#include "mesh/ptt_session.h"
#include "params/error.h"
#include "params/params.h"
#include "runtime/runtime.h"

namespace wxr::mesh {

// A value with a mutex of its own.
template <class T>
struct Guarded {
  mutable std::mutex m;
  T value{};
};

// Loopback links still admitted while the inbound restriction is on.
struct BridgeExpect {
  bool armed = false;
  std::uint32_t remaining = 0;  // connections still admitted
  std::uint64_t until = 0;      // mesh milliseconds, the last admitting moment
};

// Contact id (64 lowercase hex digits) -> (socket address text, mesh ms last seen).
using SeenPeers = std::map<std::string, std::pair<std::string, std::uint64_t>>;

struct OfflineGroup {
  std::uint64_t epoch = 0;
  Secret<32> secret;  // the group's offline secret itself, not the scope key
  std::optional<ByteArray<32>> admin;
  std::vector<ByteArray<32>> members;

  [[nodiscard]] OfflineGroup clone() const { return {epoch, secret.clone(), admin, members}; }
};

struct NearbyContact {
  ByteArray<32> id{};
  Secret<32> nearby_secret;  // also the key of the contact's one-to-one scope
};

struct Keys {
  std::vector<NearbyContact> contacts;  // in the client's order
  std::map<Id16, OfflineGroup> groups;  // only groups with an offline secret
  ByteArray<32> own_id{};
  Secret<32> own_seed;  // signs group and event-room bundles
};

// What one key refresh reads from the client engine in one pass.
struct ClientKeys {
  ByteArray<32> own_id{};
  Secret<32> own_seed;
  std::vector<NearbyContact> contacts;  // nearby_secrets: consenting while protected
  std::vector<std::pair<Id16, OfflineGroup>> groups;
};

// The engine behind the offline mode. Blocking calls are made only from request
// threads, never from the runtime.
class OfflineHost {
 public:
  virtual ~OfflineHost() = default;
  // One job on the client: identity, nearby contacts, groups with an offline secret.
  virtual ClientKeys read_keys() = 0;
  // One job on the client: its IP-protection flag.
  virtual bool ip_protect() = 0;
  // The stored event rooms' scopes, in their order.
  virtual std::vector<ScopeEntry> event_room_scopes() = 0;
  // Posts Client::dial_nearby without waiting; nothing when it cannot be posted.
  virtual void dial_nearby(const ByteArray<32>& contact, const SocketAddr& addr) = 0;
  // The one-to-one conversation id of two identities (either order).
  [[nodiscard]] virtual Id16 direct_conv(const ByteArray<32>& a, const ByteArray<32>& b) const = 0;
  // Posts one job to the network task, without waiting, that queues `datagram` on
  // flow 7 of each target's live connection in order; a target without one is
  // skipped, a datagram over the connection's limit is dropped there. Safe under any
  // offline lock. Without an engine behind it there is no internet path.
  virtual void post_datagrams(std::vector<ByteArray<32>> targets, Bytes datagram) {
    (void)targets;
    (void)datagram;
  }
  // Hands the event to the listener, if one is installed.
  virtual void emit(const api::Json& event) = 0;
  [[nodiscard]] virtual runtime::Executor executor() const = 0;
  [[nodiscard]] virtual std::uint16_t engine_port() const = 0;
};

// Source addresses answered with a unicast beacon, and when.
struct BeaconReplies {
  static constexpr std::size_t kMax = 4'096;
  static constexpr std::uint64_t kSpacingMs = 5'000;
  std::map<SocketAddr, std::uint64_t> last;
};

// The joined push-to-talk session with its loopback socket and its two tasks; dropping
// it aborts the tasks, whose frames hold the last references to the socket.
struct PttLive {
  Ptt core;
  std::shared_ptr<asio::ip::udp::socket> socket;
  runtime::TaskHandle capture;
  runtime::TaskHandle ticker;

  PttLive(Ptt p, std::shared_ptr<asio::ip::udp::socket> s)
      : core(std::move(p)), socket(std::move(s)) {}
  PttLive(const PttLive&) = delete;
  PttLive& operator=(const PttLive&) = delete;
  ~PttLive() {
    capture.abort();
    ticker.abort();
  }
};

struct Offline {
  Guarded<std::optional<MeshNode>> mesh;  // offline mode is on exactly while it holds one
  std::mutex start_lock;                  // serialises "offline.start" and "offline.stop"
  Guarded<Keys> keys;
  Guarded<std::pair<std::uint16_t, std::uint16_t>> ports;  // engine UDP, mesh TCP
  Guarded<std::deque<ByteArray<8>>> own_nonces;            // the last 64 built
  Guarded<BeaconReplies> beacon_replies;
  Guarded<std::optional<runtime::TaskHandle>> beacon_task;
  std::shared_ptr<Guarded<std::optional<runtime::TaskHandle>>> beacon_rx_task =
      std::make_shared<Guarded<std::optional<runtime::TaskHandle>>>();
  std::shared_ptr<std::atomic<std::uint64_t>> beacon_epoch =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  Guarded<std::shared_ptr<asio::ip::udp::socket>> beacon_socket;
  std::atomic<std::uint32_t> connects{0};  // beacon connects in flight
  // The client's IP-protection flag as of the last key refresh.
  std::atomic<bool> restrict_inbound{false};
  Guarded<SeenPeers> seen_peers;
  Guarded<BridgeExpect> bridge_expect;
  Guarded<std::unique_ptr<PttLive>> ptt;  // the session lock; after keys, before mesh
  // Calls of the engine's refresh hook, whether offline mode was on or not.
  mutable std::atomic<std::uint64_t> refresh_calls{0};
  // Datagrams of the client for the mesh prefix taken off the bridge by
  // drain_bridge and discarded: the mesh has no frame that carries them.
  std::atomic<std::uint64_t> bridge_taken{0};
  // The mesh clock; tests replace it.
  std::function<std::uint64_t()> clock;

  [[nodiscard]] std::uint64_t now() const { return clock ? clock() : now_ms(); }
};

// What tasks and jobs carry: the shared state and the engine behind it.
struct OfflineRef {
  std::shared_ptr<Offline> state;
  std::shared_ptr<OfflineHost> host;

  // Restricted, with no contact to look for.
  [[nodiscard]] bool nearby_blocked() const;
  // This engine's current beacon from `ports` and `keys`; its nonce joins own_nonces.
  [[nodiscard]] Bytes build_beacon() const;
  // One received beacon from source ip; starts tasks and posts jobs, never waits.
  void on_beacon(ByteView bytes, const SocketAddr& source) const;
  // One received push-to-talk packet; `peer` is the connection's peer for the
  // internet path, none for the mesh. Never fails; events after unlocking.
  void on_ptt(ByteView packet, const ByteArray<32>* peer) const;
};

// How long a recognised peer's address admits inbound links.
inline constexpr std::uint64_t kSeenWindowMs = 30'000;
inline constexpr std::size_t kOwnNonces = 64;
inline constexpr std::uint32_t kMaxBeaconConnects = 32;

// The filter's decision for one remote IP address (the port is not read) at mesh
// time `now`: true admits. An IPv4-mapped address counts as its IPv4 address. Uses
// up one connection of an armed bridge expectation when it admits a loopback
// address under the restriction. Takes the seen_peers or the bridge_expect mutex,
// never both; safe from any thread.
[[nodiscard]] bool admit_inbound(Offline& offline, const SocketAddr& ip, std::uint64_t now);

// The filter given to MeshNode::start: admit_inbound at the state's clock. Holds
// the state shared.
[[nodiscard]] AcceptFilter offline_accept_filter(std::shared_ptr<Offline> offline);

// Copies the offline keys out of the client and gives the scopes the router serves:
// contacts, then groups (key: keyed hash of "group" under the offline secret), then
// event rooms. Sets restrict_inbound. Blocks on the host's jobs.
[[nodiscard]] std::vector<ScopeEntry> refresh_keys(const OfflineRef& ref);

// The router events as the front-end sees them ("mesh.message", "mesh.receipt",
// "mesh.drop"); nothing for a real-time payload.
[[nodiscard]] std::optional<api::Json> event_json(const Event& event, const ByteArray<32>& own_id,
                                                  const OfflineHost& host, std::uint64_t now);
// The name of a link in drop events: derive_key("wxr/v1/drop-link", id as u64 BE).
[[nodiscard]] ByteArray<32> drop_link_key(std::uint64_t link);
// The handler given to MeshNode::start; holds the state weakly, so the node it lives
// in never keeps the state alive.
[[nodiscard]] EventHandler mesh_event_handler(const OfflineRef& ref);

// An IP address with an optional "%scope" (IPv6: decimal 0..2^32-1, "+" allowed,
// recorded in scope_ids; IPv4: ignored). Invalid argument "ip" or "scope id".
[[nodiscard]] std::expected<SocketAddr, api::EngineError> parse_scoped_ip(std::string_view text);
// The IP address with the port and, for IPv6, the scope recorded for it.
[[nodiscard]] SocketAddr peer_addr(const SocketAddr& ip, std::uint16_t port);
// The scope recorded for an IPv6 address, if any (tests).
[[nodiscard]] std::optional<std::uint32_t> recorded_scope(const SocketAddr& ip);
// Whether ip lies in a subnet directly attached to this host (IPv4: an interface's
// prefix; IPv6: link-local or an interface's prefix).
[[nodiscard]] bool on_link(const SocketAddr& ip);

// Builds this engine's beacon and sends it to ip:47801; errors end it silently.
runtime::Task<void> send_unicast_beacon(OfflineRef ref, SocketAddr ip);
// The beacon task's bind back-off after `failures` failures.
[[nodiscard]] runtime::Duration beacon_backoff(std::uint32_t failures);
void start_beacon(const OfflineRef& ref);
void stop_beacon(Offline& offline);

// A datagram the client addressed to the mesh prefix fd77:7863::/32: destination, bytes.
using BridgedDatagram = std::pair<SocketAddr, Bytes>;
// Reads the network task's bridge channel for the life of the engine, so that the
// bounded channel never fills: each datagram is counted in bridge_taken (while
// the state lives) and dropped. Ends when the network task's sender is gone.
runtime::Task<void> drain_bridge(runtime::Receiver<BridgedDatagram> bridge,
                                 std::weak_ptr<Offline> weak);

}  // namespace wxr::mesh
