// Two client engines over real UDP sockets on 127.0.0.1, each owned by its own
// network task: contacts exchange messages both ways, and a restarted engine
// reconnects and receives what was queued for it. Every datagram either engine
// emits is checked to go to 127.0.0.0/8; anything else is held back and reported.
#include <thread>

#include "client/tests/client_loopback.h"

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
