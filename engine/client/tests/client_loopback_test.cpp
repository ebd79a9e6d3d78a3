// Two client engines over real UDP sockets on 127.0.0.1, each owned by its own
// network task: contacts exchange messages both ways, and a restarted engine
// reconnects and receives what was queued for it. Every datagram either engine
// emits is checked to go to 127.0.0.0/8; anything else is held back and reported.
#include <gtest/gtest.h>

#include "client/tests/client_loopback.h"

namespace wxr::client::test {
namespace {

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

}  // namespace
}  // namespace wxr::client::test
