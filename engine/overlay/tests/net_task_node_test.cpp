// Two real nodes, each driven by its own network task on loopback: the whole
// transport stack over real sockets.
#include <gtest/gtest.h>

#include <memory>

#include "overlay/testing/node_client.h"
#include "overlay/tests/node_net.h"
#include "transport/testing/net_engine.h"
#include "runtime/tests/wait.h"

namespace wxr {
namespace {

using NodeEngine = testing::NetEngine<testing::NodeClient>;

std::unique_ptr<testing::NodeClient> node_client(std::uint8_t n) {
  return std::make_unique<testing::NodeClient>(Node(NodeConfig{}, testing::test_identity(n)));
}

TEST(NetTaskNode, HandshakeThenEightMebibytesOverAStreamByteExact) {
  NodeEngine a(node_client(1)), b(node_client(2));
  const auto psk_id = testing::test_psk_id(3);
  b.call([psk_id](testing::NodeClient& c, std::uint64_t) {
    c.node().install_psk(psk_id, testing::test_psk(3), PskKind{});
  });
  const ByteArray<32> b_key = b.call(
      [](testing::NodeClient& c, std::uint64_t) { return c.node().identity().public_key(); });
  const SocketAddr to = b.local4();
  const std::uint64_t id = a.call([&](testing::NodeClient& c, std::uint64_t now) {
    return c.node().connect(now, Path::direct(to), psk_id, testing::test_psk(3), b_key);
  });
  auto connected = a.next_event(
      [](const NodeEvent& e) { return std::holds_alternative<NodeEvent::Connected>(e.v); });
  ASSERT_TRUE(connected) << "no handshake";
  EXPECT_EQ(std::get<NodeEvent::Connected>(connected->v).id, id);

  Bytes data(8 * 1024 * 1024);
  std::uint32_t x = 12345;
  for (auto& byte : data) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  a.call([&data, id](testing::NodeClient& c, std::uint64_t) {
    c.node().conn_ref(id)->conn.stream_send(0, data);
  });
  const auto got_size = [&] {
    return b.call([](testing::NodeClient& c, std::uint64_t) {
      std::size_t n = 0;
      for (const auto& [k, v] : c.received) n += v.size();
      return n;
    });
  };
  ASSERT_TRUE(
      testing::eventually([&] { return got_size() >= data.size(); }, std::chrono::seconds(60)))
      << got_size() << " of " << data.size();
  const auto received = b.call([](testing::NodeClient& c, std::uint64_t) { return c.received; });
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.begin()->first.second, 0u);
  EXPECT_TRUE(received.begin()->second == data) << "bytes differ";
}

}  // namespace
}  // namespace wxr
