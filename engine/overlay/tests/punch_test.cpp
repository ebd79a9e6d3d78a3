// Hole punching: plan timing, spraying and auxiliary sockets on one node, and real
// nodes behind simulated NATs opening a direct path and handshaking over it.
#include "overlay/punch.h"

#include <gtest/gtest.h>

#include "base/wire.h"
#include "overlay/tests/nat_sim.h"
#include "overlay/tests/node_net.h"

namespace wxr {
namespace {

using testing::kEpoch;
using testing::Nat;
using testing::NatNet;
using testing::test_psk;
using testing::test_psk_id;

using testing::kSec;

ByteArray<32> secret_of(std::uint8_t n) {
  ByteArray<32> s{};
  s.fill(n);
  return s;
}

// One node with a punching service and a random source the test scripts.
struct Solo {
  std::vector<std::uint8_t> script;  // bytes handed out first, then zeros
  std::size_t pos = 0;
  Node node;
  PunchService* svc;
  std::uint64_t now = kEpoch;
  Solo() : node(NodeConfig{}, testing::test_identity(1), testing::seeded_random(1)) {
    auto s = std::make_unique<PunchService>([this](std::span<std::uint8_t> out) {
      for (auto& b : out) b = pos < script.size() ? script[pos++] : 0;
    });
    svc = s.get();
    node.set_service(node::kind::kPunch, std::move(s));
  }
  std::vector<std::pair<SocketAddr, Bytes>> drain() {
    std::vector<std::pair<SocketAddr, Bytes>> out;
    while (auto t = node.poll_transmit(now)) out.push_back(std::move(*t));
    return out;
  }
  std::vector<NodeEvent> events() {
    std::vector<NodeEvent> out;
    while (auto e = node.poll_event()) out.push_back(std::move(*e));
    return out;
  }
  void at(std::uint64_t t) {
    now = t;
    node.on_timeout(now);
  }
};

const SocketAddr kC1 = SocketAddr::v4({198, 51, 100, 1}, 7000);
const SocketAddr kC2 = SocketAddr::v4({198, 51, 100, 2}, 7001);
const SocketAddr kC3 = SocketAddr::v4({198, 51, 100, 3}, 7002);

TEST(PunchWire, IdDatagramAndSprayPorts) {
  const punch::Id id = punch::punch_id(secret_of(3));
  EXPECT_EQ(id, punch::punch_id(secret_of(3)));
  EXPECT_NE(id, punch::punch_id(secret_of(4)));
  const Bytes d = punch::punch_datagram(id, punch::kAnswer);
  ASSERT_EQ(d.size(), 19u);
  EXPECT_EQ(d[0], 0x01);
  EXPECT_EQ(d[1], 0x40);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), d.begin() + 2));
  EXPECT_EQ(d[18], 1);
  EXPECT_TRUE(node::well_formed(d));
  const struct {
    std::uint16_t r, port;
  } cases[] = {{0, 1024}, {0xFBFE, 65534}, {0xFBFF, 1024}, {0xFFFF, 2048}};
  for (const auto& c : cases) EXPECT_EQ(punch::spray_port(c.r), c.port) << c.r;
}

TEST(PunchPlan, ProbesEveryIntervalAndFailsAtTheWindow) {
  Solo s;
  s.svc->start_punch_plan(s.node, s.now, secret_of(1), {kC1, kC2}, {});
  auto first = s.drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, kC1);
  EXPECT_EQ(first[1].first, kC2);
  EXPECT_EQ(first[0].second, punch::punch_datagram(punch::punch_id(secret_of(1)), 0));
  EXPECT_EQ(s.node.next_timeout(), kEpoch + 100'000);
  s.at(kEpoch + 100'000);
  EXPECT_EQ(s.drain().size(), 2u);
  s.at(kEpoch + 150'000);  // early: nothing
  EXPECT_EQ(s.drain().size(), 0u);
  for (std::uint64_t t = 200'000; t < 3 * kSec; t += 100'000) s.at(kEpoch + t);
  EXPECT_EQ(s.svc->plan(punch::punch_id(secret_of(1)))->steps, 30u);
  EXPECT_TRUE(s.events().empty());
  s.at(kEpoch + 3 * kSec);
  const auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<NodeEvent::PunchFailed>(ev[0].v).secret, secret_of(1));
  EXPECT_FALSE(s.node.next_timeout().has_value());
  s.at(kEpoch + 4 * kSec);
  EXPECT_TRUE(s.events().empty());  // reported once
}

TEST(PunchPlan, SpraysTheBudgetOverStepsAndLastsSixSeconds) {
  Solo s;
  s.script = {0xFB, 0xFE, 0xFB, 0xFF, 0xFF, 0xFF};
  NatDescription nat{.spray_budget = 300, .peer_ip = SocketAddr::v4({198, 51, 100, 9}, 0)};
  s.svc->start_punch_plan(s.node, s.now, secret_of(2), {kC1}, nat);
  auto sent = s.drain();
  ASSERT_EQ(sent.size(), 1u + 128u);
  EXPECT_EQ(sent[1].first, SocketAddr::v4({198, 51, 100, 9}, 65534));
  EXPECT_EQ(sent[2].first, SocketAddr::v4({198, 51, 100, 9}, 1024));
  EXPECT_EQ(sent[3].first, SocketAddr::v4({198, 51, 100, 9}, 2048));
  s.at(kEpoch + 100'000);
  EXPECT_EQ(s.drain().size(), 1u + 128u);
  s.at(kEpoch + 200'000);
  EXPECT_EQ(s.drain().size(), 1u + 44u);
  s.at(kEpoch + 300'000);
  EXPECT_EQ(s.drain().size(), 1u);
  EXPECT_EQ(s.svc->plan(punch::punch_id(secret_of(2)))->end, kEpoch + 6 * kSec);
}

TEST(PunchPlan, AuxiliarySocketsProbeEveryFifthStep) {
  Solo s;
  s.svc->start_punch_plan(s.node, s.now, secret_of(3), {kC1, kC2, kC3},
                          NatDescription{.aux_sockets = 2});
  EXPECT_EQ(s.node.aux_wanted(), 2);
  std::vector<AuxDatagram> step0;
  while (auto a = s.svc->poll_aux()) step0.push_back(std::move(*a));
  ASSERT_EQ(step0.size(), 4u);
  EXPECT_EQ(step0[0].socket, 0);
  EXPECT_EQ(step0[0].to, kC1);
  EXPECT_EQ(step0[1].to, kC2);
  EXPECT_EQ(step0[3].socket, 1);
  for (int k = 1; k <= 5; ++k) {
    s.at(kEpoch + k * 100'000);
    EXPECT_EQ(s.svc->auxq_size(), k == 5 ? 4u : 0u) << k;
  }
  s.at(kEpoch + 6 * kSec);
  EXPECT_EQ(s.node.aux_wanted(), 0);  // done plans want nothing
}

TEST(PunchPlan, ProbeOfAFinishedPlanIsStillAnsweredWithoutASecondEvent) {
  Solo s;
  const punch::Id id = punch::punch_id(secret_of(4));
  s.svc->start_punch_plan(s.node, s.now, secret_of(4), {kC1}, {});
  s.drain();
  s.node.handle(s.now, kC2, punch::punch_datagram(id, punch::kProbe));
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<NodeEvent::PunchSucceeded>(ev[0].v).peer, kC2);
  auto answer = s.drain();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], std::pair(kC2, punch::punch_datagram(id, punch::kAnswer)));

  s.node.handle(s.now, kC3, punch::punch_datagram(id, punch::kProbe));
  EXPECT_EQ(s.drain().size(), 1u);
  EXPECT_TRUE(s.events().empty());
  // An answer is never answered; an unknown id and a short datagram get nothing.
  s.node.handle(s.now, kC3, punch::punch_datagram(id, punch::kAnswer));
  s.node.handle(s.now, kC3, punch::punch_datagram(punch::punch_id(secret_of(5)), 0));
  Bytes short_one = punch::punch_datagram(id, 0);
  short_one.pop_back();
  s.node.handle(s.now, kC3, short_one);
  EXPECT_TRUE(s.drain().empty());
  EXPECT_TRUE(s.events().empty());
  // Starting the same secret again replaces the plan.
  s.svc->start_punch_plan(s.node, s.now, secret_of(4), {kC1}, {});
  EXPECT_FALSE(s.svc->plan(id)->done);
  EXPECT_EQ(s.svc->plan_count(), 1u);
}

TEST(PunchPlan, FinishedPlansMakeRoomForNewOnes) {
  Solo s;
  for (std::size_t i = 0; i < punch::kMaxPlans + 10; ++i) {
    ByteArray<32> sec{};
    sec[0] = static_cast<std::uint8_t>(i);
    sec[1] = static_cast<std::uint8_t>(i >> 8);
    s.svc->start_punch_plan(s.node, s.now, sec, {kC1}, {});
    s.drain();
  }
  EXPECT_EQ(s.svc->plan_count(), punch::kMaxPlans);
}

// Two hosts behind NATs: both start the same secret aimed at each other's public
// address, and the first probe through opens the path for a handshake.
struct Punchers {
  NatNet net;
  std::size_t a, b;
  Punchers(Nat::Kind ka, Nat::Kind kb) : a(net.add(ka)), b(net.add(kb)) {
    net.node(b).install_psk(test_psk_id(7), test_psk(7),
                            PskKind{.kind = PskKind::Contact, .stamp = kEpoch / kSec});
  }
  void start(std::size_t side, std::size_t peer, NatDescription nat = {}) {
    net.punch(side).start_punch_plan(net.node(side), net.now(), secret_of(8),
                                     {net.public_addr(peer)}, nat);
  }
  bool succeeded(std::size_t side) { return !net.of<NodeEvent::PunchSucceeded>(side).empty(); }
};

TEST(PunchNat, TwoPortRestrictedNatsOpenAPathAndHandshakeOverIt) {
  Punchers p(Nat::Kind::PortRestricted, Nat::Kind::PortRestricted);
  p.start(p.a, p.b);
  p.net.run_until([] { return false; }, p.net.now() + 50'000);  // B starts a little later
  p.start(p.b, p.a);
  ASSERT_TRUE(p.net.run_until([&] { return p.succeeded(p.a) && p.succeeded(p.b); },
                              p.net.now() + 3 * kSec));
  EXPECT_GT(p.net.blocked(), 0u);  // the first probe died at the far NAT
  const SocketAddr peer = p.net.of<NodeEvent::PunchSucceeded>(p.a)[0]->peer;
  EXPECT_EQ(peer, p.net.public_addr(p.b));
  EXPECT_EQ(p.net.of<NodeEvent::PunchSucceeded>(p.b)[0]->peer, p.net.public_addr(p.a));
  EXPECT_EQ(p.net.of<NodeEvent::PunchSucceeded>(p.a)[0]->secret, secret_of(8));

  p.net.node(p.a).connect(p.net.now(), Path::direct(peer), test_psk_id(7), test_psk(7));
  ASSERT_TRUE(p.net.run_until(
      [&] {
        return !p.net.of<NodeEvent::Connected>(p.a).empty() &&
               !p.net.of<NodeEvent::Connected>(p.b).empty();
      },
      p.net.now() + 5 * kSec));
  EXPECT_TRUE(p.net.of<NodeEvent::PunchFailed>(p.a).empty());
}

TEST(PunchNat, OneSidedPunchDiesAtTheFarNat) {
  Punchers p(Nat::Kind::PortRestricted, Nat::Kind::PortRestricted);
  p.start(p.a, p.b);
  p.net.run_until([&] { return !p.net.of<NodeEvent::PunchFailed>(p.a).empty(); },
                  p.net.now() + 4 * kSec);
  ASSERT_EQ(p.net.of<NodeEvent::PunchFailed>(p.a).size(), 1u);
  EXPECT_EQ(p.net.now(), kEpoch + 3 * kSec);
  EXPECT_FALSE(p.succeeded(p.a));
  EXPECT_EQ(p.net.delivered(), 0u);
}

TEST(PunchNat, SymmetricNatIsReachedFromAnAddressRestrictedOne) {
  // B's NAT gives every destination a new port, so A never knows B's port in
  // advance; A's probes to B's address open A's NAT for B's IP, B's probes then
  // arrive from their own port and A's answer goes back through it.
  Punchers p(Nat::Kind::AddressRestricted, Nat::Kind::Symmetric);
  p.start(p.a, p.b, NatDescription{.spray_budget = 256, .peer_ip = p.net.public_addr(p.b)});
  p.start(p.b, p.a);
  ASSERT_TRUE(p.net.run_until([&] { return p.succeeded(p.a) && p.succeeded(p.b); },
                              p.net.now() + 6 * kSec));
  const SocketAddr peer = p.net.of<NodeEvent::PunchSucceeded>(p.a)[0]->peer;
  EXPECT_NE(peer, p.net.public_addr(p.b));  // a port of B's NAT nobody announced
  p.net.node(p.a).connect(p.net.now(), Path::direct(peer), test_psk_id(7), test_psk(7));
  ASSERT_TRUE(p.net.run_until([&] { return !p.net.of<NodeEvent::Connected>(p.b).empty(); },
                              p.net.now() + 5 * kSec));
}

}  // namespace
}  // namespace wxr
