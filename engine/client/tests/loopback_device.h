/*
 * Gives a test a device: a temporary store directory, a fixed store key and a client running on a
 * network task. start() opens the store, then the client, and hands it to the engine; from then on
 * the client is reached through jobs passed to engine->call or by waiting for its events. The id
 * and address are copied out at start, and befriend() and send() read the peer's copies, so both
 * devices must be started first.
 */
#pragma once
// Client engines over real UDP sockets on 127.0.0.1, each owned by its own network
// task, with every datagram checked to go to 127.0.0.0/8; anything else is held
// back and reported.
#include <gtest/gtest.h>

#include <mutex>

#include "client/client.h"
#include "client/store_keys.h"
#include "messaging/store.h"
#include "messaging/tests/temp_dir.h"
#include "transport/net_task.h"
#include "transport/testing/net_engine.h"

namespace wxr::client::test {

// Destinations that left the loopback network (none expected).
struct Guard {
  // Guards strays, which the network task appends to while the test reads it.
  std::mutex mu;
  std::vector<SocketAddr> strays;

  // An IPv4-mapped 127.x address counts as loopback, while the IPv6 address ::1 does not and is
  // recorded. The stray is kept in the form the client gave it.
  bool allow(const SocketAddr& to) {
    const SocketAddr a = to.unmapped();
    if (a.is_v4() && a.ip[0] == 127) return true;
    const std::lock_guard lock(mu);
    strays.push_back(to);
    return false;
  }
  // Hands out a copy and leaves the list as it is, so repeated calls see the earlier strays again.
  std::vector<SocketAddr> taken() {
    const std::lock_guard lock(mu);
    return strays;
  }
};

// The client as the network task sees it, with its output checked and its own
// candidates kept to the loopback address of its socket.
class CheckedClient : public Client {
 public:
  CheckedClient(Client&& c, std::shared_ptr<Guard> guard)
      : Client(std::move(c)), guard_(std::move(guard)) {}

  std::optional<std::pair<SocketAddr, Bytes>> poll_transmit(std::uint64_t now) {
    keep_loopback();
    // A held-back datagram is skipped and the next one polled, because an empty result would tell
    // the caller that nothing is left to send.
    for (;;) {
      auto out = Client::poll_transmit(now);
      if (!out || guard_->allow(out->first)) return out;
    }
  }
  std::optional<udp::AuxSend> poll_aux() {
    for (;;) {
      auto out = Client::poll_aux();
      if (!out || guard_->allow(out->to)) return out;
    }
  }

 private:
  void keep_loopback() {
    auto& cands = net().local_candidates;
    if (cands.size() == 1 && cands[0].is_v4() && cands[0].ip[0] == 127) return;
    const std::uint16_t port = cands.empty() ? 0 : cands[0].port;
    cands = {SocketAddr::v4({127, 0, 0, 1}, port)};
  }

  std::shared_ptr<Guard> guard_;
};
static_assert(udp::NetClient<CheckedClient>);

using Engine = wxr::testing::NetEngine<CheckedClient>;

struct Device {
  wxr::testing::TempDir dir;
  Secret<32> key{ByteArray<32>{0x5a, 0x11}};
  // Shared with the client, so the strays can still be read after stop() has destroyed the engine.
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
  std::unique_ptr<Engine> engine;
  Id32 id{};
  SocketAddr addr;

  // With port 0 the system picks a free port, which addr then reports. A failed ASSERT leaves only
  // this function, so the caller goes on without a new engine.
  void start(std::uint16_t port = 0) {
    auto store = FileStore::open_with_counter(dir.sub("data"), key, dir.sub("data.ctr"));
    ASSERT_TRUE(store);
    ClientConfig config = ClientConfig::defaults();
    config.lan_after_internet = true;  // no port-mapping task: it would talk to the gateway
    auto c = Client::open(std::move(*store), config);
    ASSERT_TRUE(c);
    engine = std::make_unique<Engine>(std::make_unique<CheckedClient>(std::move(*c), guard),
                                      udp::NetOptions{}, port);
    id = engine->call([](CheckedClient& c, std::uint64_t) { return c.id(); });
    addr = engine->local4();
  }
  // Syncs the store, as an orderly shutdown does, and ends the network task.
  void stop() {
    // The sync has to run before the reset, which destroys the client.
    engine->call([](CheckedClient& c, std::uint64_t) { (void)c.store().sync(); });
    engine.reset();
  }
  void befriend(const Device& peer, const ByteArray<32>& secret) {
    const Id32 pid = peer.id;
    const SocketAddr at = peer.addr;
    engine->call([=](CheckedClient& c, std::uint64_t) {
      // install_contact zeroes the secret it is given, so the store record is written from s
      // first.
      Secret<32> s(secret);
      (void)c.store().put(keys::key(keys::kContact, pid), s.view());
      // A count byte of 1 and then one address, the form in which peer address records are loaded
      // at opening.
      wire::Writer w;
      w.put_u8(1);
      addr::write_addr(w, at);
      (void)c.store().put(keys::key(keys::kPeerAddrs, pid), std::move(w).finish());
      c.tables().announced_addrs[pid] = {at};
      c.install_contact(pid, s);
    });
  }
  std::optional<MessageId> send(const Device& to, std::string_view text) {
    const ConvId conv = direct_conv(id, to.id);
    const std::string body(text);
    return engine->call([=](CheckedClient& c, std::uint64_t now) {
      return c.send_message(now, conv, as_bytes(std::string_view(body)));
    });
  }
  bool got_message(const MessageId& mid) {
    return engine
        ->next_event(
            [&](const ClientEvent& e) {
              const auto* m = std::get_if<ClientEvent::Message>(&e.v);
              return m && m->id == mid;
            },
            std::chrono::seconds(20))
        .has_value();
  }
  bool got_connected(const Device& peer) {
    return engine
        ->next_event(
            [&](const ClientEvent& e) {
              const auto* c = std::get_if<ClientEvent::Connected>(&e.v);
              return c && c->identity == peer.id && !c->relayed;
            },
            std::chrono::seconds(20))
        .has_value();
  }
  bool got_delivered(const MessageId& mid) {
    return engine
        ->next_event(
            [&](const ClientEvent& e) {
              const auto* s = std::get_if<ClientEvent::Status>(&e.v);
              // A status event for the same message with another state does not end the wait.
              return s && s->id == mid && s->state == 2;
            },
            std::chrono::seconds(20))
        .has_value();
  }
};

}  // namespace wxr::client::test
