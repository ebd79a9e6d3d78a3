/*
 * Exercises the simulated network that other client tests can run on: clients and a bare DHT node
 * exchange datagrams over links with configurable delay, loss, reordering and duplication. Jobs
 * are posted to a client, run_for advances simulated time, and tables, routes and the datagram
 * trace are inspected afterwards. The cases cover discovery through a seed, repeatable runs, cut
 * links, a real handshake and restarts.
 */
#include "client/testing/simnet.h"

#include <gtest/gtest.h>

namespace wxr::client::testing {
namespace {

const SocketAddr kSeed = SocketAddr::v4({10, 0, 0, 1}, 4000);
const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);

ClientConfig seeded_config() {
  ClientConfig c = ClientConfig::defaults();
  // The seed is the one address a client starts with, so the clients can learn of each other only
  // through it.
  c.bootstrap = {kSeed};
  return c;
}

struct Net {
  SimNet net;
  // Declared after net because members are initialised in declaration order, and each index is
  // returned by a call on net.
  std::size_t seed, a, b;
  explicit Net(std::uint64_t s, wxr::testing::LinkConfig link = {.delay_us = 10'000})
      : net(s, link),
        seed(net.add_node(kSeed)),
        a(net.add_client(kA, seeded_config())),
        b(net.add_client(kB, seeded_config())) {}
};

// The first observed address starts a lookup of the own id, which finds the other
// client through the seed.
TEST(SimNet, ClientsReachABareDhtNode) {
  Net n(1);
  n.net.run_for(5'000'000);
  // Each client ends up with the seed and the other client, and the seed with both clients.
  EXPECT_EQ(n.net.client(n.a).dht().table().size(), 2u);
  EXPECT_EQ(n.net.client(n.b).dht().table().size(), 2u);
  EXPECT_EQ(n.net.node_dht(n.seed).table().size(), 2u);
  EXPECT_NE(n.net.client(n.a).diag_line(n.net.now()).find("dht=2 anchors=1 seeds=1/1"),
            std::string::npos);
}

TEST(SimNet, OneSeedOneRun) {
  // The seed decides which datagrams are lost, swapped or doubled, so a rough link is a stricter
  // test of repeatability than a smooth one.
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
  // Without traffic two empty traces would be equal and prove nothing.
  EXPECT_GT(first.size(), 4u);
  EXPECT_EQ(run(42), first);
}

TEST(SimNet, CutPairsAndPostedJobs) {
  Net n(3);
  n.net.cut(kA, kSeed);
  n.net.post(n.a, [](Client& c, std::uint64_t now) { c.stun_probe(now, {kB}); });
  n.net.run_for(5'000'000);
  EXPECT_EQ(n.net.client(n.a).dht().table().size(), 0u);
  EXPECT_EQ(n.net.client(n.b).dht().table().size(), 1u);  // A is cut off from the seed
  // The direction leaves out replies from B, and the spaces around 20 keep it from matching part
  // of a longer number.
  const std::string probe = " " + kA.to_string() + " > " + kB.to_string() + " 20 ";
  const auto& t = n.net.trace();
  EXPECT_EQ(std::count_if(t.begin(), t.end(),
                          [&](const std::string& l) { return l.find(probe) != std::string::npos; }),
            1);
  // The last argument restores the link. A restarted client begins its search anew, now reaches
  // the seed and through it finds B again.
  n.net.cut(kA, kSeed, false);
  n.net.restart(n.a);
  n.net.run_for(5'000'000);
  EXPECT_EQ(n.net.client(n.a).dht().table().size(), 2u);
}

// Two engines over a real handshake (the contacts' PSK): the route of a live
// connection to a carrier-grade NAT address is "direct", not "lan".
TEST(SimNet, RouteOfALiveConnection) {
  const SocketAddr a_addr = SocketAddr::v4({100, 64, 0, 1}, 4000);
  const SocketAddr b_addr = SocketAddr::v4({100, 64, 0, 2}, 4000);
  SimNet net(9);
  const std::size_t a = net.add_client(a_addr);
  const std::size_t b = net.add_client(b_addr);
  const ByteArray<32> secret{0x5c, 0x5c};
  const ByteArray<32> a_id = net.client(a).id();
  const ByteArray<32> b_id = net.client(b).id();
  // Each installation gets its own copy, since install_contact wipes what it is given; the job
  // below makes a third one for the dial.
  Secret<32> s1(secret);
  net.client(a).install_contact(b_id, s1);
  Secret<32> s2(secret);
  net.client(b).install_contact(a_id, s2);
  // Filled in by the posted job, which captures by reference, so the value is read after run_for.
  std::uint64_t conn = 0;
  net.post(a, [&](Client& c, std::uint64_t now) {
    const Secret<32> s(secret);
    // The id and the key are both derived from the contact secret under the labels used for stored
    // contacts, so B, holding the same secret, can match the dial to its contact.
    conn = c.node().connect(now, Path::direct(b_addr),
                            crypto::hkdf<16>("wxr/v1/contact", s.view(), "psk-id").array(),
                            crypto::hkdf<32>("wxr/v1/contact", s.view(), "psk"), b_id);
  });
  net.run_for(2'000'000);
  ASSERT_NE(net.client(a).node().conn_ref(conn), nullptr);
  EXPECT_EQ(net.client(a).tables().connection_index.at(b_id), conn);
  EXPECT_EQ(net.client(a).route_of(b_id), "direct");
  EXPECT_EQ(net.client(a).peer_paths(), std::vector{b_addr});
  EXPECT_EQ(net.client(a).online_ids(), std::vector{b_id});
  EXPECT_EQ(net.client(a).last_route(b_id)->word, "direct");
}

TEST(SimNet, RestartedClientKeepsItsIdentity) {
  Net n(5);
  const ByteArray<32> before = n.net.client(n.a).id();
  const auto keys_before = n.net.store(n.a)->keys("");
  n.net.restart(n.a);
  EXPECT_EQ(n.net.client(n.a).id(), before);
  EXPECT_EQ(n.net.store(n.a)->keys(""), keys_before);
  // Both clients use the same config, so this rules out one fixed identity as the reason why A's
  // id stayed the same.
  EXPECT_NE(n.net.client(n.b).id(), before);
}

}  // namespace
}  // namespace wxr::client::testing
