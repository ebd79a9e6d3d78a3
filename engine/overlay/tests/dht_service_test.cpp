#include "overlay/dht_service.h"

#include <gtest/gtest.h>

#include "node_net.h"

namespace wxr {
namespace {

using testing::NodeNet;

// Node i with the own DHT as its kind-0x20 service and forwarding on kind 0x30.
DhtService& install(NodeNet& net, std::size_t i) {
  auto forward = std::make_unique<ForwardService>(
      std::make_unique<RelayService>(testing::seeded_random(100 + i)),
      testing::seeded_random(200 + i));
  ForwardService* fwd = forward.get();
  net.node(i).set_service(node::kind::kRelay, std::move(forward));
  auto svc = std::make_unique<DhtService>(
      dht::Dht(net.node(i).dht_id(), 1000 * (i + 1), testing::seeded_random(300 + i)), fwd);
  DhtService& ref = *svc;
  net.node(i).set_service(node::kind::kDht, std::move(svc));
  return ref;
}

std::size_t observed(DhtService& s) {
  std::size_t n = 0;
  while (auto e = s.poll_event()) n += std::holds_alternative<dht::DhtEvent::Observed>(e->body);
  return n;
}

void ping(NodeNet& net, DhtService& from, std::size_t to) {
  (void)from.dht().send_request(net.now(), net.addr(to), std::nullopt, std::nullopt,
                                dht::DhtMsg{dht::DhtMsg::Ping{}});
}

TEST(DhtService, AnswersThroughTheNodeAndReportsWhatItLearns) {
  NodeNet net;
  const std::size_t a = net.add();
  const std::size_t b = net.add();
  DhtService& da = install(net, a);
  DhtService& db = install(net, b);
  ping(net, da, b);
  net.run_for(1'000'000);
  EXPECT_EQ(da.dht().table().size(), 1u);
  EXPECT_EQ(db.dht().table().size(), 1u);
  EXPECT_GE(observed(da), 1u);  // the pong told a where b saw it
  EXPECT_FALSE(da.next_timeout());
}

TEST(DhtService, RepliesThroughTheOwnRelayReachTheDhtWithoutTheirReport) {
  NodeNet net;
  const std::size_t requester = net.add();
  NodeConfig helps;
  helps.help_others = true;
  const std::size_t helper = net.add(helps);
  const std::size_t target = net.add();
  DhtService& dr = install(net, requester);
  install(net, helper);
  DhtService& dt = install(net, target);
  net.node(requester).set_my_relay(net.addr(helper), ByteArray<32>{});
  ping(net, dr, target);  // refused for want of the helper's cookie, which comes back
  net.run_for(1'000'000);
  ping(net, dr, target);
  net.run_for(100'000);
  for (const dht::NodeEntry& e : dt.dht().closest(dht::NodeId{}, 16)) {
    EXPECT_NE(e.addr, net.addr(requester));  // the target only ever saw the helper...
  }
  EXPECT_EQ(dr.dht().table().size(), 0u);  // ...and its answer waits at the requester
  dr.drain_forwarded(net.now());
  EXPECT_EQ(dr.dht().table().size(), 1u);
  EXPECT_EQ(observed(dr), 0u);
}

}  // namespace
}  // namespace wxr
