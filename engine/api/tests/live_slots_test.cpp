// The event pump with the real live objects behind the engine's slots.
#include "api/live_slots.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "calls/testing/media_fakes.h"
#include "calls/util.h"

namespace wxr::api {
namespace {

ByteArray<32> id32(std::uint8_t n) {
  ByteArray<32> a;
  a.fill(n);
  return a;
}

struct Texts final : EventListener {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  void on_event(std::string json) override { seen->push_back(std::move(json)); }
};

struct LiveFixture {
  runtime::Runtime rt{"live-pump"};
  std::shared_ptr<calls::testing::RecordingPoster> poster =
      std::make_shared<calls::testing::RecordingPoster>();
  PumpContext ctx{std::make_shared<EventTargets>(), std::make_shared<Bridge>(), {}};
  std::shared_ptr<calls::callcore::LiveSlots> slots = live_slots(ctx.targets);
  std::shared_ptr<std::vector<std::string>> seen;

  LiveFixture() {
    auto t = std::make_unique<Texts>();
    seen = t->seen;
    ctx.targets->listener.listener = std::move(t);
  }
  std::shared_ptr<calls::edgenet::EdgeNet> open_edge() {
    calls::edgenode::EdgeConfig c;
    c.me = hex_lower(id32(1));
    c.meeting = "m";
    calls::edgenet::Hooks h;
    h.poster = poster;
    auto e = calls::edgenet::EdgeNet::open(
        std::nullopt, h, calls::edgenode::EdgeNode(std::move(c), calls::edgewire::Dh::random()));
    (void)slots->put_edge(e);
    return e;
  }
  std::shared_ptr<calls::swarmnet::SwarmNet> open_swarm(std::string id) {
    calls::swarmnet::Params p;
    p.meeting_id = id;
    calls::swarmnet::Hooks h;
    h.poster = poster;
    h.ticker = false;
    auto s = calls::swarmnet::SwarmNet::open(rt.executor(), h, std::move(p));
    EXPECT_TRUE(s);
    (void)slots->put_swarm(id, *s);
    return *s;
  }
};

ClientEvent meet(ByteArray<32> peer, Bytes data) {
  return {ClientEvent::Meet{peer, std::move(data), true}};
}

TEST(LivePump, EdgeFramesAndClosedLinksReachTheOpenEdgeNetwork) {
  LiveFixture f;
  pump_one(f.ctx, meet(id32(2), {9, 1, 2}));
  EXPECT_EQ(f.seen->size(), 1u);  // none open: a meeting event
  auto edge = f.open_edge();
  EXPECT_EQ(f.slots->edge(), edge);
  const auto ctl = [&] { return edge->stats()["ctlBytes"].get<std::uint64_t>(); };
  const std::uint64_t before = ctl();
  // A hello-sized garbage frame is counted as control bytes, never as JSON.
  pump_one(f.ctx, meet(id32(2), {9, 1, 2}));
  EXPECT_EQ(f.seen->size(), 1u);
  EXPECT_GE(ctl(), before);
  // A closed link reaches the node and still gives its event.
  edge->join({hex_lower(id32(2))});
  ASSERT_TRUE(edge->with_node([](auto& n) { return n.searching(); }));
  pump_one(f.ctx, ClientEvent{ClientEvent::Disconnected{id32(2)}});
  EXPECT_EQ(f.seen->size(), 2u);
  EXPECT_FALSE(edge->with_node([](auto& n) { return n.current() == hex_lower(id32(2)); }));
  (void)f.slots->put_edge(nullptr);
  EXPECT_EQ(f.ctx.targets->edge.value, nullptr);
}

TEST(LivePump, SwarmFramesGoToTheNeighbouringSwarmOrAreCounted) {
  LiveFixture f;
  const Bytes have = calls::swarmwire::Frame{calls::swarmwire::Have{{{7, 1}}, 0}}.encode();
  pump_one(f.ctx, meet(id32(5), have));
  EXPECT_EQ(f.slots->unrouted(), 1u);  // nothing open
  auto a = f.open_swarm("a");
  auto b = f.open_swarm("b");
  // Both know peer 5 (an entry in each index); only b has it as a neighbour.
  a->set_peers_inner({{id32(5)}}, {});
  a->set_peers_inner({}, {id32(5)});
  b->set_peers_inner({{id32(5)}}, {});
  ASSERT_TRUE(a->knows_peer(id32(5)));
  const auto frames_in = [](const auto& s) { return s->stats()["framesIn"].template get<int>(); };
  pump_one(f.ctx, meet(id32(5), have));
  EXPECT_EQ(frames_in(a), 0);
  EXPECT_EQ(frames_in(b), 1);
  pump_one(f.ctx, meet(id32(6), have));  // known nowhere, two open
  EXPECT_EQ(f.slots->unrouted(), 2u);
  EXPECT_TRUE(f.seen->empty());
  // The swarms the slots hand out are the ones the pump reaches.
  EXPECT_EQ(f.slots->swarm("b"), b);
  EXPECT_EQ(f.slots->others("b"), std::vector{a});
  (void)f.slots->put_swarm("b", nullptr);
  pump_one(f.ctx, meet(id32(6), have));  // now the only open swarm takes it
  EXPECT_EQ(frames_in(a), 1);
}

}  // namespace
}  // namespace wxr::api
