// Own devices as relays: a sibling device that comes online is probed, and once
// the DHT lists it as a relay it replaces the relay adopted from the pool.
#include <gtest/gtest.h>

#include "client/tests/devices_fixture.h"

namespace wxr::client::test {
namespace {

using account::DeviceList;
using testing::SimNet;

constexpr std::uint8_t kRoot = 0x77;

SocketAddr public_at(std::uint8_t n) { return SocketAddr::v4({198, 51, 100, n}, 4000); }

TEST(ClientRelaysOwn, SiblingRelayReplacesThePoolRelay) {
  SimNet net(61);
  const SocketAddr r = public_at(9), at_a = public_at(2), at_b = public_at(3);
  net.add_node(r);
  const Id32 ida = id_of(0xa1), idb = id_of(0xb1);
  const DeviceList list = signed_list(kRoot, 2, {ida, idb});
  auto sa = device_store(0xa1, kRoot, list);
  auto sb = device_store(0xb1, std::nullopt, list);
  befriend(*sa, idb, at_b);
  befriend(*sb, ida, at_a);
  ClientConfig cfg_a = ClientConfig::defaults();
  cfg_a.ip_protect = true;  // a relay is wanted
  cfg_a.bootstrap = {r};
  ClientConfig cfg_b = ClientConfig::defaults();
  cfg_b.help_others = true;
  net.cut(at_a, at_b);
  const std::size_t a = net.add_client(at_a, cfg_a, sa);
  const std::size_t b = net.add_client(at_b, cfg_b, sb);
  net.run_for(10 * kSec);
  ASSERT_EQ(net.client(a).relays().pool_relay(), r);
  EXPECT_TRUE(net.client(a).relays().own_relays(net.now()).empty());

  net.cut(at_a, at_b, false);
  net.run_for(15 * kSec);
  Client& ca = net.client(a);
  ASSERT_TRUE(linked(net, a, b));
  EXPECT_EQ(ca.relays().own_relays(net.now()), std::vector<SocketAddr>{at_b});
  EXPECT_EQ(ca.relays().pool_relay(), at_b);
  EXPECT_EQ(ca.relays().pool().front(), at_b);
  EXPECT_EQ(ca.node().my_relay(), at_b);
}

}  // namespace
}  // namespace wxr::client::test
