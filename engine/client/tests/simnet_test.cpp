#include "client/testing/simnet.h"

#include <gtest/gtest.h>

namespace wxr::client::testing {
namespace {

const SocketAddr kSeed = SocketAddr::v4({10, 0, 0, 1}, 4000);
const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);

ClientConfig seeded_config() {
  ClientConfig c = ClientConfig::defaults();
  c.bootstrap = {kSeed};
  return c;
}

struct Net {
  SimNet net;
  std::size_t seed, a, b;
  explicit Net(std::uint64_t s, wxr::testing::LinkConfig link = {.delay_us = 10'000})
      : net(s, link),
        seed(net.add_node(kSeed)),
        a(net.add_client(kA, seeded_config())),
        b(net.add_client(kB, seeded_config())) {}
};

TEST(SimNet, ClientsReachABareDhtNode) {
  Net n(1);
  n.net.run_for(5'000'000);
  EXPECT_EQ(n.net.client(n.a).dht().table().size(), 1u);
  EXPECT_EQ(n.net.client(n.b).dht().table().size(), 1u);
  EXPECT_EQ(n.net.node_dht(n.seed).table().size(), 2u);
  EXPECT_NE(n.net.client(n.a).diag_line(n.net.now()).find("dht=1 anchors=1 seeds=1/1"),
            std::string::npos);
}

TEST(SimNet, OneSeedOneRun) {
  const wxr::testing::LinkConfig rough{.delay_us = 20'000,
                                       .loss = 0.2,
                                       .reorder = 0.3,
                                       .reorder_delay_us = 15'000,
                                       .duplicate = 0.2};
  const auto run = [&](std::uint64_t seed) {
    Net n(seed, rough);
    n.net.post(n.a, [](Client& c, std::uint64_t now) { c.stun_probe(now, {kSeed}); });
    n.net.run_for(90'000'000);
    return n.net.trace();
  };
  const auto first = run(42);
  EXPECT_GT(first.size(), 4u);
  EXPECT_EQ(run(42), first);
}

TEST(SimNet, CutPairsAndPostedJobs) {
  Net n(3);
  n.net.cut(kA, kSeed);
  n.net.post(n.a, [](Client& c, std::uint64_t now) { c.stun_probe(now, {kB}); });
  n.net.run_for(5'000'000);
  EXPECT_EQ(n.net.client(n.a).dht().table().size(), 0u);
  EXPECT_EQ(n.net.client(n.b).dht().table().size(), 1u);
  const std::string probe = " " + kA.to_string() + " > " + kB.to_string() + " 20 ";
  const auto& t = n.net.trace();
  EXPECT_EQ(std::count_if(t.begin(), t.end(),
                          [&](const std::string& l) { return l.find(probe) != std::string::npos; }),
            1);
  n.net.cut(kA, kSeed, false);
  n.net.restart(n.a);
  n.net.run_for(5'000'000);
  EXPECT_EQ(n.net.client(n.a).dht().table().size(), 1u);
}

TEST(SimNet, RestartedClientKeepsItsIdentity) {
  Net n(5);
  const ByteArray<32> before = n.net.client(n.a).id();
  const auto keys_before = n.net.store(n.a)->keys("");
  n.net.restart(n.a);
  EXPECT_EQ(n.net.client(n.a).id(), before);
  EXPECT_EQ(n.net.store(n.a)->keys(""), keys_before);
  EXPECT_NE(n.net.client(n.b).id(), before);
}

}  // namespace
}  // namespace wxr::client::testing
