// Two client engines over real UDP sockets on 127.0.0.1, each owned by its own
// network task: contacts exchange messages both ways, and a restarted engine
// reconnects and receives what was queued for it. Every datagram either engine
// emits is checked to go to 127.0.0.0/8; anything else is held back and reported.
#include <thread>

#include "client/tests/client_loopback.h"
#include "keys/invite.h"
#include "transport/tests/netns.h"

namespace wxr::client::test {
namespace {

using namespace std::chrono_literals;

TEST(ClientLoopback, ContactsExchangeMessagesAndReconnectAfterARestart) {
  Device a, b;
  connect_pair(a, b, ByteArray<32>{0x77, 0x01});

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

// Two contacts on a network with no way out: a namespace with loopback alone, the
// own DHT's eight seeds at addresses nothing routes to, so that every send toward
// them fails with "network unreachable" (enough for a rescue at start, before any
// send succeeded: it must keep the port). Left quiet for longer than the rescue's window,
// neither engine moves its port (at most one rescue, on the same port), messages
// still go both ways and a new device links to one of them. The clients are
// unguarded: nothing can leave the namespace.
TEST(ClientLoopback, QuietContactsOnANetworkWithoutInternetKeepEachOther) {
  WXR_IN_NETNS([]() -> std::string {
    using Lan = wxr::testing::NetEngine<Client>;
    struct Side {
      wxr::testing::TempDir dir;
      std::unique_ptr<Lan> engine;
      Id32 id{};
      std::uint16_t port = 0;
    };
    const auto open = [](Side& s) -> std::string {
      auto store = FileStore::open_with_counter(s.dir.sub("data"), Secret<32>(ByteArray<32>{0x5a}),
                                                s.dir.sub("data.ctr"));
      if (!store) return "store";
      ClientConfig config = ClientConfig::defaults();
      config.lan_after_internet = true;
      config.bootstrap.clear();
      for (std::uint8_t k = 1; k <= 8; ++k) {
        config.bootstrap.push_back(SocketAddr::v4({192, 0, 2, k}, 7000));
      }
      auto c = Client::open(std::move(*store), config);
      if (!c) return "open";
      udp::NetOptions o;
      o.rescue_quiet = 2'000'000;  // the window, shortened for the test
      s.engine = std::make_unique<Lan>(std::make_unique<Client>(std::move(*c)), o);
      s.id = s.engine->call([](Client& c, std::uint64_t) { return c.id(); });
      s.port = s.engine->spawned->port;
      return "";
    };
    Side sides[2];
    for (Side& s : sides) {
      if (auto e = open(s); !e.empty()) return e;
    }
    const ByteArray<32> secret{0x77, 0x19};
    for (int i = 0; i < 2; ++i) {
      const Side& peer = sides[1 - i];
      const Id32 pid = peer.id;
      const SocketAddr at = SocketAddr::v4({127, 0, 0, 1}, peer.port);
      sides[i].engine->call(
          [=](Client& c, std::uint64_t) { testing::befriend_live(c, pid, at, secret); });
    }
    const auto connected = [&](int i) {
      const Id32 pid = sides[1 - i].id;
      return sides[i].engine->call([pid](Client& c, std::uint64_t) {
        return c.tables().connection_index.contains(pid);
      });
    };
    const auto wait = [](auto pred, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    if (!wait([&] { return connected(0) && connected(1); }, 20s)) return "never connected";
    std::this_thread::sleep_for(12s);  // quiet, while the seed stays unreachable
    std::string out;
    for (int i = 0; i < 2; ++i) {
      const auto io = sides[i].engine->io();
      if (io.last_errno != ENETUNREACH) out += "no unreachable seed; ";
      if (io.rescues > 1) out += "rescued " + std::to_string(io.rescues) + " times; ";
      if (sides[i].engine->stats().primary_port.load() != sides[i].port) out += "port moved; ";
    }
    // A message each way, delivered.
    for (int i = 0; i < 2; ++i) {
      const Side& from = sides[i];
      const Side& to = sides[1 - i];
      const ConvId conv = direct_conv(from.id, to.id);
      const auto mid = from.engine->call([conv](Client& c, std::uint64_t now) {
        return c.send_message(now, conv, as_bytes(std::string_view("still here")));
      });
      if (!mid) return out + "send refused";
      const auto got = to.engine->next_event(
          [&](const ClientEvent& e) {
            const auto* m = std::get_if<ClientEvent::Message>(&e.v);
            return m && m->id == *mid;
          },
          20s);
      if (!got) out += "message " + std::to_string(i) + " not delivered; ";
    }
    // A new device links to the first side, which was quiet as long.
    Side device;
    if (auto e = open(device); !e.empty()) return out + e;
    Lan& a = *sides[0].engine;
    const std::string link = a.call([](Client& c, std::uint64_t now) {
      auto i = c.create_link_invite(now);
      return i ? i->to_link() : std::string();
    });
    const auto inv = invite::Invite::from_link(link);
    if (!inv) return out + "no link invite";
    const SocketAddr a_at = SocketAddr::v4({127, 0, 0, 1}, sides[0].port);
    const Id32 ida = sides[0].id;
    device.engine->call([&](Client& c, std::uint64_t now) {
      c.expect_link(now, inv->inviter);
      c.node().connect(now, Path::direct(a_at),
                       crypto::hkdf<16>("wxr/v1/invite", inv->secret.view(), "psk-id").array(),
                       crypto::hkdf<32>("wxr/v1/invite", inv->secret.view(), "psk"), ida);
    });
    const auto is = [](auto tag) {
      return [](const ClientEvent& e) { return std::holds_alternative<decltype(tag)>(e.v); };
    };
    if (!a.next_event(is(ClientEvent::LinkPending{}), 20s)) return out + "no link request";
    const Id32 idd = device.id;
    if (!a.call([&](Client& c, std::uint64_t now) { return c.approve_link(now, idd, true); })) {
      return out + "approval refused";
    }
    if (!device.engine->next_event(is(ClientEvent::Account{}), 20s)) out += "device not linked; ";
    return out;
  });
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
      [](CheckedClient& c, std::uint64_t) { return c.groups().create_group("over loopback"); });
  for (int j = 1; j < 3; ++j) {
    const Id32 inviter = d[0].id;
    d[j].engine->call([&](CheckedClient& c, std::uint64_t now) {
      c.invites().tables_for_test().expected_invitations[inviter] = now + 60'000'000;
    });
    const Id32 joiner = d[j].id;
    d[0].engine->call([&](CheckedClient& c, std::uint64_t now) {
      c.groups().note_group_ask(now, gid, joiner);
      return c.send_envelope(joiner, Envelope{envelope::GroupInvite{gid, "over loopback"}});
    });
    ASSERT_TRUE(eventually(
        d[0], [&](CheckedClient& c) { return c.groups().group_members(gid).size() == 1u + j; }));
    ASSERT_TRUE(eventually(
        d[j], [&](CheckedClient& c) { return c.groups().tables().groups.contains(gid); }));
  }
  ASSERT_TRUE(eventually(
      d[1], [&](CheckedClient& c) { return c.groups().group_members(gid).size() == 3; }));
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
