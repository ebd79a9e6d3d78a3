#pragma once
// What the network task, the STUN task and the port-mapping task need of the client
// engine they drive. The network task is the client's only owner: every operation
// below is called on the runtime's worker, one at a time, and never re-entered.
//
// A client type satisfies udp::NetClient; the real engine's Client and the tests'
// small fakes both do. Times are microseconds of the engine clock (clock::now_us).
#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "transport/portmap.h"
#include "transport/stun.h"

namespace wxr::udp {

// Diagnostic counters the network task writes into the client; the client only
// reports them (engine diagnostics under the names in quotes).
struct IoCounters {
  std::uint64_t io_sent = 0;       // "ioSent": successful UDP sends
  std::uint64_t io_err = 0;        // "ioErr": failed UDP sends
  std::int32_t last_errno = 0;     // "errno": system code of the last failed send, -1 when none
  std::uint64_t binds = 0;         // "binds": sockets tied to a network (never done today)
  std::uint64_t bind_fail = 0;     // "bindFail": sockets not tied to a network
  std::uint64_t rescues = 0;       // "rescues": rebinds of a broken primary socket
  std::uint64_t tcp_received = 0;  // datagrams that arrived over the TCP fallback plane
};

// The client state that the network task reads and writes between calls. The client
// owns one and hands it out by reference through net().
struct NetShared {
  // The engine's own LAN addresses (with the current primary socket's port), which
  // the client announces. Replaced by the task at start-up, after a rescue rebind
  // and after a socket switch.
  std::vector<SocketAddr> local_candidates;
  // Peers still reached through a socket that is no longer the primary. Replaced by
  // the task after every input.
  std::vector<SocketAddr> old_socket_peers;
  // Set by the client (network change, IP protection or direct consent changed);
  // the task clears it and wakes the STUN and port-mapping tasks.
  bool wake_request = false;
  // Written by the task on every pass: no UDP datagram has come back, so traffic
  // goes over the TCP fallback plane only.
  bool udp_blocked = false;
  IoCounters io;
};

// One datagram to send from an auxiliary socket (hole punching). socket is the
// auxiliary socket's position among the auxiliary sockets, counted from 0.
struct AuxSend {
  std::uint16_t socket = 0;
  SocketAddr to;
  Bytes data;
};

// The client engine as the network task drives it. C::Event is the type of the
// client's events, which the task passes on unchanged to the event channel.
template <class C>
concept NetClient = stun::StunClient<C> && portmap::MappedClient<C> &&
    requires(C& c, const C& cc, std::uint64_t now, const SocketAddr& from, ByteView datagram,
             bool flag, Bytes& buffer) {
  typename C::Event;
  // Called once, before the first pass: reinstalls stored PSKs, relay tokens, pings
  // known anchors.
  c.start(now);
  // Called once right after start: warms the own DHT from the store. The result
  // (addresses imported) is ignored, so any return type will do.
  c.dht_warm(now);
  // The earliest time at which on_timeout is wanted; nothing when no timer runs.
  { cc.next_timeout() } -> std::same_as<std::optional<std::uint64_t>>;
  // Runs every client, node, DHT and connection timer that is due.
  c.on_timeout(now);
  // One received datagram from `from` (IPv4-mapped sources already shown as IPv4):
  // STUN responses, bencoded datagrams and node datagrams.
  c.handle(now, from, datagram);
  // The next datagram to send on the main path, written to a buffer of the task's
  // (its contents replaced, its capacity reused): its destination, or nothing with
  // the buffer left as it was. Called until nothing is left.
  { c.poll_transmit_into(now, buffer) } -> std::same_as<std::optional<SocketAddr>>;
  // The oldest queued client event; called after every pass until nothing is left.
  { c.poll_event() } -> std::same_as<std::optional<typename C::Event>>;
  // The local network changed: restart rendezvous lookups, re-announce addresses,
  // set net().wake_request and make the next STUN probe due at once.
  c.network_changed(now);
  // Addresses of the currently connected peers.
  { cc.peer_paths() } -> std::convertible_to<std::vector<SocketAddr>>;
  // How many auxiliary sockets the node wants (its punching service); 0 for none.
  { cc.aux_wanted() } -> std::convertible_to<std::uint16_t>;
  // The node's next datagram for an auxiliary socket, oldest first.
  { c.poll_aux() } -> std::same_as<std::optional<AuxSend>>;
  // Sets the IP-protection flag that ip_protect() (portmap::MappedClient) answers;
  // now is the engine time of the change.
  c.set_ip_protect(now, flag);
  // ClientConfig::lan_after_internet ("lanAfterInternet"), read once by udp::spawn:
  // the port-mapping task is started only when it is false.
  { cc.lan_after_internet() } -> std::convertible_to<bool>;
  // The state shared with the network task (see NetShared).
  { c.net() } -> std::same_as<NetShared&>;
};

// Also required, through stun::StunClient and portmap::MappedClient:
//   bool stun_allowed()            whether a STUN probe may run now
//   std::uint64_t next_stun_probe() engine time of the next probe (the STUN task's
//                                   query answers the time left, 0 when past)
//   stun_probe(now, std::vector<SocketAddr> servers)  sends the probes, may be empty
//   bool ip_protect()               the IP-protection flag ("ipProtect")
//   set_mapped(now, std::optional<SocketAddr> mapped) the router-mapped address

}  // namespace wxr::udp
