/*
 * Runs whole EdgeNet objects against each other in one process, with posted jobs, listener events
 * and the media fan-out table all open to inspection. Tree gives them a shared manual clock:
 * advance() moves it, tick_all() feeds media and ticks the nodes, and pump() runs the jobs until
 * the tree is quiet. A message travels from one net's poster through Wire into on_frame() of the
 * next. The apply tests skip that path and hand a list of outputs straight to one net. The timer
 * test alone uses real time and a real executor.
 */
#include "calls/edgenet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "calls/testing/edgesim.h"
#include "calls/testing/media_fakes.h"
#include "calls/tests/chain_fixture.h"
#include "calls/tests/edge_fixture.h"
#include "calls/util.h"

namespace wxr::calls::edgenet {
namespace {

using test::edge::config;
using test::edge::kMeeting;
using test::edge::make;
using test::edge::nid;
using test::edge::root;
using edgenode::EdgeConfig;
using edgenode::EdgeEvent;
using edgenode::EdgeNode;
using edgenode::EdgeOut;
using testing::RecordingClient;
using testing::RecordingPoster;

using testing::pid;


// EdgeNets on one manual clock, whose jobs go to a client that delivers each
// meeting message at once to the addressed EdgeNet (when it is here and the link is
// not cut). Each has its own poster, listener log and switchable meeting media.
class Tree {
 public:
  // The hooks hold a raw pointer to this struct, so it lives behind a unique_ptr and keeps its
  // address. net is declared last and so is released first, while the events and media its hooks
  // reach still exist.
  struct Node {
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::vector<std::string> events;
    std::shared_ptr<meetmedia::MeetMedia> media;
    bool media_on = true;
    std::shared_ptr<EdgeNet> net;
  };

  explicit Tree(runtime::Runtime& rt) : rt_(rt) {}

  // Pass with_media = false for a node that never has meeting media. To take media away for a
  // while, use media_on, which leaves the object open but makes the hook return null.
  EdgeNet& add(std::uint8_t n, EdgeConfig c, bool with_media = true) {
    auto node = std::make_unique<Node>();
    Node* raw = node.get();
    if (with_media) {
      raw->media =
          *meetmedia::MeetMedia::open(rt_.executor(), raw->poster, pid(n), nullptr);
    }
    Hooks h;
    h.poster = raw->poster;
    h.emit = [raw](std::string text) { raw->events.push_back(std::move(text)); };
    h.media = [raw] { return raw->media_on ? raw->media : nullptr; };
    // This captures the Tree itself, so a Tree must stay where it was built once a node has been
    // added.
    h.clock_ms = [this] { return now; };
    // With nullopt in place of an executor there is no timer, so ticks come from tick_all() alone.
    raw->net = EdgeNet::open(std::nullopt, std::move(h), make(std::move(c)));
    nodes_[n] = std::move(node);
    return *raw->net;
  }
  // The host is the core node that has a source: a card signed by the identity the viewers' config
  // trusts, and the keys of epochs 1 and 2.
  EdgeNet& host(std::uint8_t n = 0x10) {
    auto c = config(n);
    c.core = true;
    EdgeNet& h = add(n, std::move(c));
    h.set_source(testing::signed_card(root(), kMeeting, 1), {}, testing::sim_keys(1, 2), {});
    return h;
  }

  Node& operator[](std::uint8_t n) { return *nodes_.at(n); }

  // Runs every posted job until none is left.
  void pump() {
    // Running one node's jobs can post new ones to a node already visited in this pass, so the
    // loop ends only after a full pass in which nothing ran.
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& [n, node] : nodes_) {
        // The wire carries n as the sender, which is what the receiving net sees as the message's
        // origin.
        Wire w(*this, n);
        busy |= node->poster->run(w) > 0;
      }
    }
  }
  // Each node's parent sends it one media datagram (unless cut), then every node
  // ticks at the current time, then the jobs run.
  void tick_all() {
    for (auto& [n, node] : nodes_) {
      const auto parent = node->net->with_node([](EdgeNode& e) { return e.parent_id(); });
      if (!parent || !node->media) continue;
      // Test ids repeat one byte 32 times, so p[0] is the node number that media_cut uses.
      const PeerId p = *hex_array<32>(*parent, HexCase::Lower);
      if (!media_cut.contains({p[0], n})) node->media->on_datagram(*node->poster, p, Bytes(20));
    }
    // Media is delivered before the ticks, so a tick already sees what the parent sent in the same
    // step.
    for (auto& [n, node] : nodes_) node->net->tick();
    pump();
  }
  void advance(std::uint64_t ms) {
    // The clock moves in whole ticks, so a span that is not a multiple of kTickMs ends a little
    // past the requested time.
    for (std::uint64_t end = now + ms; now < end;) {
      now += testing::kTickMs;
      tick_all();
    }
  }

  std::uint64_t now = 1;
  // Pairs have a direction: cutting (0x10, 1) still lets node 1 reach 0x10. Control and media are
  // cut separately.
  std::set<std::pair<std::uint8_t, std::uint8_t>> cut;        // (from, to) control dropped
  std::set<std::pair<std::uint8_t, std::uint8_t>> media_cut;  // (from, to) media dropped

 private:
  struct Wire final : MediaClient {
    Wire(Tree& t, std::uint8_t self) : t(t), self(self) {}
    bool meet_media_send(const PeerId&, ByteView) override { return true; }
    bool media_send(const PeerId&, ByteView) override { return true; }
    bool has_conn(const PeerId&) override { return true; }
    bool meet_send(const PeerId& to, ByteView bytes, bool) override {
      const std::uint8_t n = to[0];
      // A dropped message still returns true, so the sender learns of the loss only through
      // silence. contains() comes before the lookup because operator[] would add an empty node.
      if (!t.nodes_.contains(n) || t.cut.contains({self, n})) return true;
      t.nodes_[n]->net->on_frame(pid(self), bytes);
      return true;
    }
    Tree& t;
    std::uint8_t self;
  };

  runtime::Runtime& rt_;
  std::map<std::uint8_t, std::unique_ptr<Node>> nodes_;
};

// Matches the quoted key and value as text, closing quote included, so it relies on the compact
// form without spaces that event_text() writes.
std::vector<std::string> of_kind(const std::vector<std::string>& events, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.find("\"event\":\"" + std::string(kind) + "\"") != std::string::npos) out.push_back(e);
  }
  return out;
}

TEST(EdgeNet, EventTextsAreCompactWithKeysInByteOrder) {
  const std::string parent = nid(0xAB);
  EXPECT_EQ(event_text({EdgeEvent::Welcomed{parent, 2, 512, 1, false}}),
            "{\"bytes\":512,\"depth\":2,\"event\":\"welcomed\",\"hops\":1,\"low\":false,"
            "\"parent\":\"" + parent + "\",\"type\":\"edge\"}");
  EXPECT_EQ(event_text({EdgeEvent::Failover{"d"}}),
            "{\"dead\":\"d\",\"event\":\"failover\",\"type\":\"edge\"}");
  EXPECT_EQ(event_text({EdgeEvent::Lost{}}), "{\"event\":\"lost\",\"type\":\"edge\"}");
  EXPECT_EQ(event_text({EdgeEvent::Invited{}}), "{\"event\":\"invited\",\"type\":\"edge\"}");
}

// One list: a Send to a bad id is dropped, the rest is carried out, the client's
// part as one job that connects first; Peers becomes the fan-out table.
TEST(EdgeNet, ApplyCarriesOutOneListAsOneJob) {
  runtime::Runtime rt{"edgenet-test"};
  Tree t(rt);
  EdgeNet& net = t.add(1, config(1));
  const auto& poster = t[1].poster;
  // Throws away what opening the net may have posted, so that the count below belongs to apply()
  // alone.
  poster->take();

  std::vector<EdgeOut> out;
  out.push_back({EdgeOut::Send{"zz", Bytes{9, 1}}});
  out.push_back({EdgeOut::Send{nid(2), Bytes{9, 2}}});
  out.push_back({EdgeOut::Connect{nid(3)}});
  out.push_back({EdgeOut::Connect{nid(4)}});
  out.push_back({EdgeOut::Connect{"not hex"}});
  out.push_back({EdgeOut::Send{nid(5), Bytes{9, 5}}});
  out.push_back({EdgeEvent{EdgeEvent::Lost{}}});
  out.push_back({EdgeOut::Peers{{{nid(6), edge::Slot::Full, false},
                                 {nid(7), edge::Slot::Low, true},
                                 {nid(8), edge::Slot::Audio, false},
                                 {"q", edge::Slot::Full, false}},
                                nid(9)}});
  net.apply(std::move(out), 1);

  ASSERT_EQ(poster->pending(), 1u);
  RecordingClient c;
  // Peer 2 is connected, so its message goes out, and 4 needs no dial. Peer 5 is not, so its
  // message becomes a dial and is not sent. The two ids that are not hex leave no trace.
  c.connected = {pid(2), pid(4)};
  poster->run(c);
  EXPECT_EQ(c.dialled, (std::vector<PeerId>{pid(3), pid(5)}));  // 3 first: connects lead
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].peer, pid(2));
  EXPECT_EQ(c.sent[0].tag, 6);  // reliable
  EXPECT_EQ(t[1].events, std::vector<std::string>{"{\"event\":\"lost\",\"type\":\"edge\"}"});

  const meetmedia::PeerSet set = t[1].media->peers();
  struct Row {
    std::uint8_t id;
    bool video_all;
    std::size_t tiles;
    std::uint8_t layer;
    bool audio;
  };
  // No tiles value means all video; an empty set means none. The parent gets neither video nor
  // audio, because media flows down the tree. The entry with id q is dropped, which leaves four.
  const Row rows[] = {{6, true, 0, 2, true},   // full child
                      {7, true, 0, 0, true},   // low child
                      {8, false, 0, 0, true},  // audio child
                      {9, false, 0, 0, false}};  // parent
  ASSERT_EQ(set.size(), std::size(rows));
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.id));
    const meetmedia::Nbr& n = set.at(pid(r.id));
    EXPECT_EQ(!n.tiles.has_value(), r.video_all);
    if (n.tiles) EXPECT_EQ(n.tiles->size(), r.tiles);
    EXPECT_EQ(n.max_layer, r.layer);
    EXPECT_EQ(n.audio, r.audio);
  }

  // Nothing for the client: no job.
  std::vector<EdgeOut> only_event;
  only_event.push_back({EdgeEvent{EdgeEvent::Invited{}}});
  net.apply(std::move(only_event), 2);
  EXPECT_EQ(poster->pending(), 0u);
}

// The second argument of apply() numbers the drains. Two threads may drain in one order and apply
// in the other, so a list numbered below the last one applied must not touch the fan-out: after 7,
// number 6 is ignored and 8 is taken.
TEST(EdgeNet, AnOlderDrainNeverReplacesANewerFanOut) {
  runtime::Runtime rt{"edgenet-test"};
  Tree t(rt);
  EdgeNet& net = t.add(1, config(1));
  auto peers = [](std::uint8_t child) {
    std::vector<EdgeOut> out;
    out.push_back({EdgeOut::Peers{{{nid(child), edge::Slot::Full, false}}, std::nullopt}});
    return out;
  };
  net.apply(peers(2), 7);
  net.apply(peers(3), 6);  // drained earlier, applied later
  EXPECT_TRUE(t[1].media->peers().contains(pid(2)));
  EXPECT_FALSE(t[1].media->peers().contains(pid(3)));
  net.apply(peers(4), 8);
  EXPECT_TRUE(t[1].media->peers().contains(pid(4)));
}

TEST(EdgeNet, ViewersAreWelcomedAndTheFanOutFollowsTheTree) {
  runtime::Runtime rt{"edgenet-test"};
  Tree t(rt);
  t.host();
  t[0x10].media_on = false;  // the host's peer updates find no meeting media
  t.add(1, config(1)).join({nid(0x10)});
  t.pump();
  t.advance(1000);

  const auto welcomed = of_kind(t[1].events, "welcomed");
  ASSERT_EQ(welcomed.size(), 1u);
  EXPECT_NE(welcomed[0].find("\"depth\":1"), std::string::npos);
  EXPECT_NE(welcomed[0].find("\"parent\":\"" + nid(0x10) + "\""), std::string::npos);
  EXPECT_TRUE(t[1].media->peers().contains(pid(0x10)));
  EXPECT_EQ(t[1].net->stats()["parent"], nid(0x10));
  // The two epochs come from the host's keys, so the viewer opened the ones in its welcome.
  EXPECT_EQ(t[1].net->stats()["epochs"], 2);

  // Media back on: the unchanged set is not reported again...
  t[0x10].media_on = true;
  t.advance(1000);
  EXPECT_TRUE(t[0x10].media->peers().empty());
  // ...until it changes.
  t.add(2, config(2)).join({nid(0x10)});
  t.pump();
  t.advance(1000);
  const auto set = t[0x10].media->peers();
  EXPECT_TRUE(set.contains(pid(1)));
  EXPECT_TRUE(set.contains(pid(2)));
}

// The node's parent is alive while control messages or media arrive from it (the
// meeting media's last-heard times count on the real clock, so the case without
// media is a viewer that has no meeting media open).
TEST(EdgeNet, MediaFromTheParentKeepsItTheParent) {
  for (const bool media : {false, true}) {
    SCOPED_TRACE(media);
    runtime::Runtime rt{"edgenet-test"};
    Tree t(rt);
    t.host();
    t.add(1, config(1), media).join({nid(0x10)});
    t.pump();
    t.advance(1000);
    ASSERT_FALSE(of_kind(t[1].events, "welcomed").empty());

    // Only messages from the host to the viewer are lost. The host still hears the viewer's beats
    // and keeps it as a child, while the viewer's hellos get no answer it can see.
    t.cut.insert({0x10, 1});
    t.advance(250);
    // Events from the moment of the cut are dropped; the next 3,000 ms must be silent if media
    // keeps the parent.
    t[1].events.clear();
    t.advance(3000);
    const auto parent = t[1].net->stats()["parent"];
    if (media) {
      EXPECT_EQ(parent, nid(0x10));
      EXPECT_TRUE(t[1].events.empty());
    } else {
      EXPECT_TRUE(parent.is_null());
    }
  }
}

TEST(EdgeNet, ALostParentGivesFailoverPeersAndHelloInOneApply) {
  runtime::Runtime rt{"edgenet-test"};
  Tree t(rt);
  t.host();
  t.add(1, config(1)).join({nid(0x10)});
  t.pump();
  t.advance(1000);
  // Joining through node 1 puts the host in node 2's ancestor list, which makes it the failover
  // target below.
  t.add(2, config(2)).join({nid(1)});
  t.pump();
  t.advance(1000);
  ASSERT_EQ(t[2].net->stats()["parent"], nid(1));
  ASSERT_TRUE(t[2].media->peers().contains(pid(1)));

  t[2].events.clear();
  t[2].net->on_link_closed(pid(1));
  EXPECT_EQ(of_kind(t[2].events, "failover"),
            std::vector<std::string>{"{\"dead\":\"" + nid(1) +
                                     "\",\"event\":\"failover\",\"type\":\"edge\"}"});
  EXPECT_FALSE(t[2].media->peers().contains(pid(1)));
  ASSERT_EQ(t[2].poster->pending(), 1u);
  RecordingClient c;
  // With the host marked as connected, the hello is sent at once and shows up in sent instead of
  // as a dial.
  c.connected = {pid(0x10)};
  t[2].poster->run(c);
  ASSERT_FALSE(c.sent.empty());
  EXPECT_EQ(c.sent[0].peer, pid(0x10));
  EXPECT_EQ(c.sent[0].datagram.at(0), 0x09);

}

TEST(EdgeNet, TheTimerTicksAtOnceAndStopsWithTheLastReference) {
  runtime::Runtime rt{"edgenet-test"};
  auto ticks = std::make_shared<std::atomic<int>>(0);
  Hooks h;
  h.poster = std::make_shared<RecordingPoster>();
  // The hook doubles as a counter: the rising number shows that the timer is reading the clock.
  // The counter is shared, so it outlives the net.
  h.clock_ms = [ticks] { return static_cast<std::uint64_t>(ticks->fetch_add(1)); };
  auto net = EdgeNet::open(rt.executor(), std::move(h), make(config(1)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ticks->load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(ticks->load(), 2);
  std::weak_ptr<EdgeNet> weak = net;
  net.reset();
  // A tick in progress may still hold a reference for a moment, so the test waits until the net is
  // really gone before it takes the count.
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int after = ticks->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(ticks->load(), after);
}

}  // namespace
}  // namespace wxr::calls::edgenet
