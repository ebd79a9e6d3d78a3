// Two client engines over real UDP sockets on 127.0.0.1, each owned by its own
// network task: contacts exchange messages both ways, and a restarted engine
// reconnects and receives what was queued for it. Every datagram either engine
// emits is checked to go to 127.0.0.0/8; anything else is held back and reported.
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/store_keys.h"
#include "messaging/store.h"
#include "messaging/tests/temp_dir.h"
#include "transport/net_task.h"
#include "client/tests/loopback_guard.h"
#include "transport/testing/net_engine.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using namespace std::chrono_literals;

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
    engine->call([=](CheckedClient& c, std::uint64_t) {
      Secret<32> s(secret);
      (void)c.store().put(k::key(k::kContact, pid), s.view());
      wire::Writer w;
      w.put_u8(1);
      addr::write_addr(w, at);
      (void)c.store().put(k::key(k::kPeerAddrs, pid), std::move(w).finish());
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
            20s)
        .has_value();
  }
  bool got_connected(const Device& peer) {
    return engine
        ->next_event(
            [&](const ClientEvent& e) {
              const auto* c = std::get_if<ClientEvent::Connected>(&e.v);
              return c && c->identity == peer.id && !c->relayed;
            },
            20s)
        .has_value();
  }
  bool got_delivered(const MessageId& mid) {
    return engine
        ->next_event(
            [&](const ClientEvent& e) {
              const auto* s = std::get_if<ClientEvent::Status>(&e.v);
              return s && s->id == mid && s->state == 2;
            },
            20s)
        .has_value();
  }
};

TEST(ClientLoopback, ContactsExchangeMessagesAndReconnectAfterARestart) {
  Device a, b;
  a.start();
  b.start();
  const ByteArray<32> secret{0x77, 0x01};
  a.befriend(b, secret);
  b.befriend(a, secret);
  ASSERT_TRUE(a.got_connected(b));
  ASSERT_TRUE(b.got_connected(a));

  const auto m1 = a.send(b, "hello over loopback");
  ASSERT_TRUE(m1);
  ASSERT_TRUE(b.got_message(*m1));
  ASSERT_TRUE(a.got_delivered(*m1));
  const auto m2 = b.send(a, "and back");
  ASSERT_TRUE(m2);
  ASSERT_TRUE(a.got_message(*m2));
  ASSERT_TRUE(b.got_delivered(*m2));

  // B's task ends; A queues a message for it; B comes back from its store.
  const std::uint16_t port = b.addr.port;
  b.stop();
  const auto m3 = a.send(b, "while you were away");
  ASSERT_TRUE(m3);
  b.start(port);
  ASSERT_TRUE(b.got_message(*m3));
  ASSERT_TRUE(a.got_delivered(*m3));
  const std::size_t logged = b.engine->call([&](CheckedClient& c, std::uint64_t) {
    return c.tables().logs.at(direct_conv(a.id, b.id)).size();
  });
  EXPECT_EQ(logged, 3u);

  EXPECT_TRUE(a.guard->taken().empty());
  EXPECT_TRUE(b.guard->taken().empty());
}

}  // namespace
}  // namespace wxr::client::test
