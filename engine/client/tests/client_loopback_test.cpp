// Two client engines over real UDP sockets on 127.0.0.1, each owned by its own
// network task: contacts exchange messages both ways, and a restarted engine
// reconnects and receives what was queued for it. Every datagram either engine
// emits is checked to go to 127.0.0.0/8; anything else is held back and reported.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client/client.h"
#include "client/store_keys.h"
#include "messaging/store.h"
#include "messaging/tests/temp_dir.h"
#include "transport/net_task.h"
#include "transport/testing/net_engine.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using namespace std::chrono_literals;

// Destinations that left the loopback network (none expected).
struct Guard {
  std::mutex mu;
  std::vector<SocketAddr> strays;

  bool allow(const SocketAddr& to) {
    const SocketAddr a = to.unmapped();
    if (a.is_v4() && a.ip[0] == 127) return true;
    const std::lock_guard lock(mu);
    strays.push_back(to);
    return false;
  }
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

// Polls the engine's client until pred holds, for at most 20 s.
template <class Pred>
bool eventually(Device& d, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (d.engine->call([&](CheckedClient& c, std::uint64_t) { return pred(c); })) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ClientGroupLoopback, ThreeEnginesFormAGroupAndTalk) {
  Device d[3];
  for (Device& x : d) x.start();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i != j)
        d[i].befriend(d[j], ByteArray<32>{0x31, static_cast<std::uint8_t>(1 << i | 1 << j)});
    }
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually(d[i], [&](CheckedClient& c) {
      return c.conn_for(d[(i + 1) % 3].id) && c.conn_for(d[(i + 2) % 3].id);
    }));
  }
  const Id16 gid = d[0].engine->call(
      [](CheckedClient& c, std::uint64_t) { return c.create_group("over loopback"); });
  for (int j = 1; j < 3; ++j) {
    const Id32 inviter = d[0].id;
    d[j].engine->call([&](CheckedClient& c, std::uint64_t now) {
      c.tables().expected_invitations[inviter] = now + 60'000'000;
    });
    const Id32 joiner = d[j].id;
    d[0].engine->call([&](CheckedClient& c, std::uint64_t now) {
      c.note_group_ask(now, gid, joiner);
      return c.send_envelope(joiner, Envelope{envelope::GroupInvite{gid, "over loopback"}});
    });
    ASSERT_TRUE(
        eventually(d[0], [&](CheckedClient& c) { return c.group_members(gid).size() == 1u + j; }));
    ASSERT_TRUE(
        eventually(d[j], [&](CheckedClient& c) { return c.tables().groups.contains(gid); }));
  }
  ASSERT_TRUE(eventually(d[1], [&](CheckedClient& c) { return c.group_members(gid).size() == 3; }));
  for (int author = 0; author < 3; ++author) {
    const auto mid = d[author].engine->call([&](CheckedClient& c, std::uint64_t now) {
      return c.send_message(now, gid, as_bytes(std::string_view("to the group")));
    });
    ASSERT_TRUE(mid);
    for (int i = 0; i < 3; ++i) {
      if (i == author) continue;
      EXPECT_TRUE(d[i].got_message(*mid)) << author << " to " << i;
    }
  }
  for (Device& x : d) EXPECT_TRUE(x.guard->taken().empty());
}

}  // namespace
}  // namespace wxr::client::test
