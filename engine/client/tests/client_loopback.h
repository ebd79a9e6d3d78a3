#pragma once
// Client engines over real UDP sockets on 127.0.0.1, each owned by its own network
// task, with every datagram checked to go to 127.0.0.0/8; anything else is held
// back and reported.
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/store_keys.h"
#include "client/testing/loopback_client.h"
#include "client/testing/no_public_mainline.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/net_task.h"
#include "transport/testing/net_engine.h"

namespace wxr::client::test {

using testing::CheckedClient;
using testing::Guard;

using Engine = wxr::testing::NetEngine<CheckedClient>;

struct Device {
  wxr::testing::TempDir dir;
  Secret<32> key{ByteArray<32>{0x5a, 0x11}};
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
  std::unique_ptr<Engine> engine;
  Id32 id{};
  SocketAddr addr;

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
    engine->call([](CheckedClient& c, std::uint64_t) { (void)c.store().sync(); });
    engine.reset();
  }
  void befriend(const Device& peer, const ByteArray<32>& secret) {
    const Id32 pid = peer.id;
    const SocketAddr at = peer.addr;
    engine->call(
        [=](CheckedClient& c, std::uint64_t) { testing::befriend_live(c, pid, at, secret); });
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
              return s && s->id == mid && s->state == 2;
            },
            std::chrono::seconds(20))
        .has_value();
  }
};

// Starts both devices, makes them contacts under secret and waits until each has a
// direct connection to the other.
inline void connect_pair(Device& a, Device& b, const ByteArray<32>& secret) {
  a.start();
  b.start();
  a.befriend(b, secret);
  b.befriend(a, secret);
  ASSERT_TRUE(a.got_connected(b));
  ASSERT_TRUE(b.got_connected(a));
}

}  // namespace wxr::client::test
