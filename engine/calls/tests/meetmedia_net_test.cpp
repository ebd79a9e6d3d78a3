// Several MeetMedia objects with real front-end sockets, joined by a seeded lossy
// network: each posted job hands its datagrams to the next object's on_datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "calls/meetmedia.h"
#include "calls/testing/media_fakes.h"

namespace wxr::calls::meetmedia {
namespace {

using testing::eventually;
using testing::FrontEnd;
using testing::RecordingPoster;

// Each value is a probability compared with a draw from the seeded generator. Loss and duplication
// are decided for each datagram on each hop, reordering for each place in a batch.
struct Faults {
  double loss = 0, dup = 0, reorder = 0;
};

class FakeNet {
 public:
  struct Node {
    PeerId id;
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::shared_ptr<MeetMedia> m;
    std::unique_ptr<FrontEnd> fe = std::make_unique<FrontEnd>();
    // (origin index, seq) of every packet the front-end got, in arrival order
    std::map<std::size_t, std::vector<std::uint32_t>> got;
  };

  FakeNet(runtime::Runtime& rt, std::size_t n, std::uint32_t seed, Faults f)
      : rng_(seed), faults_(f) {
    for (std::size_t i = 0; i < n; ++i) {
      auto node = std::make_unique<Node>();
      // The fill byte is 0x10, 0x20, 0x30 and so on, so both the ids and their first 8 bytes, used
      // as origins, differ between nodes.
      node->id.fill(static_cast<std::uint8_t>(0x10 * (i + 1)));
      node->m = *MeetMedia::open(rt.executor(), node->poster, node->id, nullptr);
      nodes.push_back(std::move(node));
    }
    // links_[i] must match nodes[i]. Each link keeps a raw pointer to this FakeNet, so the net
    // must not be moved or copied.
    for (std::size_t i = 0; i < n; ++i) links_.push_back(Link(this, i));
  }

  // Every front-end says hello, so that receivers get media before they send.
  void pin_all() {
    // One byte is less than the 6-byte packet header: it pins the front-end's address but sends no
    // media.
    for (auto& n : nodes) n->fe->send(n->m->port(), Bytes{0});
    for (auto& n : nodes) ASSERT_TRUE(eventually([&] { return n->m->front_end().has_value(); }));
  }

  // Length and content depend on origin and seq alone, so collect() can rebuild the expected
  // bytes. Origin 2, seq 3 gives 50 + 133 % 150 = 183 bytes, starting with 5.
  static Bytes payload(std::size_t origin, std::uint32_t seq) {
    Bytes p(50 + (seq * 37 + origin * 11) % 150);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(origin + seq + i);
    return p;
  }

  // Each sender's front-end sends `burst` packets; then the network runs until quiet.
  void round(const std::vector<std::size_t>& senders, std::uint32_t& seq, std::uint32_t burst) {
    // Senders share the sequence numbers, and seq carries over to the next round, so at the end it
    // equals the number of packets each sender sent.
    for (std::uint32_t k = 0; k < burst; ++k, ++seq) {
      for (const std::size_t s : senders) {
        Bytes p = {static_cast<std::uint8_t>(seq >> 24),
                   static_cast<std::uint8_t>(seq >> 16),
                   static_cast<std::uint8_t>(seq >> 8),
                   static_cast<std::uint8_t>(seq),
                   1,
                   0};
        const Bytes body = payload(s, seq);
        p.insert(p.end(), body.begin(), body.end());
        nodes[s]->fe->send(nodes[s]->m->port(), p);
      }
    }
    // The sockets are read on the runtime's side. Without this wait settle() could find nothing to
    // do and return before the burst has been posted.
    for (const std::size_t s : senders) ASSERT_TRUE(nodes[s]->poster->wait_for(burst));
    settle();
    collect();
  }

  // Checks what every front-end got: in order, nothing twice, payloads intact.
  void collect() {
    for (auto& n : nodes) {
      for (const Bytes& b : n->fe->drain()) {
        // Stops before the fixed offsets below are read: 8 bytes of origin, 4 of sequence number,
        // kind and layer.
        ASSERT_GE(b.size(), 14u);
        const std::size_t origin = index_of_origin(b);
        const std::uint32_t seq = std::uint32_t{b[8]} << 24 | std::uint32_t{b[9]} << 16 |
                                  std::uint32_t{b[10]} << 8 | b[11];
        EXPECT_EQ(Bytes(b.begin() + 14, b.end()), payload(origin, seq));
        auto& list = n->got[origin];
        // The strict comparison catches a repeat as well as a step back; sequence numbers start at
        // 0 here and never wrap.
        EXPECT_TRUE(list.empty() || seq > list.back()) << "out of order or twice: " << seq;
        list.push_back(seq);
      }
    }
  }

  std::vector<std::unique_ptr<Node>> nodes;

 private:
  struct Wire {
    std::size_t from, to;
    Bytes d;
  };
  struct Link final : MediaClient {
    Link(FakeNet* n, std::size_t i) : net(n), from(i) {}
    bool meet_media_send(const PeerId& peer, ByteView d) override {
      EXPECT_LE(d.size(), kMaxDatagram);
      // Only queues a copy, since the view belongs to the caller. Delivery waits for settle(), so
      // a running job never leads straight into another node's on_datagram.
      net->wire_.push_back({from, net->index_of(peer), Bytes(d.begin(), d.end())});
      return true;
    }
    bool media_send(const PeerId&, ByteView) override { return false; }
    FakeNet* net;
    std::size_t from;
  };

  std::size_t index_of(const PeerId& id) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i]->id == id) return i;
    }
    // The failure is not fatal: the test is marked failed and carries on with node 0.
    ADD_FAILURE() << "unknown peer";
    return 0;
  }
  std::size_t index_of_origin(const Bytes& b) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (std::equal(b.begin(), b.begin() + 8, nodes[i]->id.begin())) return i;
    }
    ADD_FAILURE() << "unknown origin";
    return 0;
  }
  bool chance(double p) { return rng_.next() < p; }

  void settle() {
    // Each pass runs the posted jobs, which fill wire_, then delivers that batch. Deliveries may
    // post relays for the next pass, so the end is a pass with no job run and nothing on the wire.
    for (;;) {
      bool busy = false;
      for (std::size_t i = 0; i < nodes.size(); ++i) busy |= nodes[i]->poster->run(links_[i]) > 0;
      if (wire_.empty() && !busy) return;
      std::vector<Wire> batch = std::exchange(wire_, {});
      for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
        // Swaps with a later place only. In a batch of 5, i = 1 picks from 2 to 4; stopping before
        // the last place keeps the modulus above zero.
        if (chance(faults_.reorder))
          std::swap(batch[i], batch[i + 1 + rng_.next_u32() % (batch.size() - i - 1)]);
      }
      for (const Wire& w : batch) {
        // Loss is drawn before duplication, so a lost datagram loses both copies.
        if (chance(faults_.loss)) continue;
        const int copies = chance(faults_.dup) ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
          Node& to = *nodes[w.to];
          to.m->on_datagram(*to.poster, nodes[w.from]->id, w.d);
        }
      }
    }
  }

  util::Mulberry32 rng_;
  Faults faults_;
  std::vector<Link> links_;
  std::vector<Wire> wire_;
};

PeerSet peers_of(const FakeNet& net, std::initializer_list<std::size_t> ids) {
  PeerSet s;
  for (const std::size_t i : ids) s[net.nodes[i]->id] = Nbr{};
  return s;
}

OriginId origin_of(const PeerId& id) {
  OriginId o;
  std::copy_n(id.begin(), 8, o.begin());
  return o;
}

Bytes base_key(std::size_t i) { return Bytes(16, static_cast<std::uint8_t>(0x60 + i)); }

// The lower bound leaves room for loss. Two hops at 5% let about 90% through, 180 of 200, and a
// gap near the end can leave packets waiting in a jitter buffer.
void expect_mostly(const std::vector<std::uint32_t>& got, std::uint32_t sent) {
  EXPECT_GE(got.size(), sent * 3 / 4) << "of " << sent;
  EXPECT_LE(got.size(), sent);
}

TEST(MeetMediaNet, ChainRelaysThroughTheMiddle) {
  runtime::Runtime rt("mm-net");
  FakeNet net(rt, 3, 71, Faults{.loss = 0.05, .dup = 0.1, .reorder = 0.3});
  auto& n = net.nodes;
  // The ends do not list each other, so whatever passes between 0 and 2 has to be relayed by node
  // 1.
  n[0]->m->set_peers(peers_of(net, {1}));
  n[1]->m->set_peers(peers_of(net, {0, 2}));
  n[2]->m->set_peers(peers_of(net, {1}));
  std::vector<RxKey> keys;
  for (std::size_t i = 0; i < 3; ++i) {
    n[i]->m->set_tx_key(base_key(i), i, std::nullopt);
    keys.push_back({origin_of(n[i]->id), base_key(i), i});
  }
  for (auto& node : n) node->m->set_rx_keys(keys);
  net.pin_all();

  std::uint32_t seq = 0;
  for (int r = 0; r < 50; ++r) net.round({0, 2}, seq, 4);
  for (std::size_t to = 0; to < 3; ++to) {
    SCOPED_TRACE(to);
    for (const std::size_t from : {std::size_t{0}, std::size_t{2}}) {
      if (from != to) expect_mostly(n[to]->got[from], seq);
    }
    EXPECT_TRUE(n[to]->got[to].empty());
    EXPECT_EQ(n[to]->m->stats().decrypt_fail, 0u);
  }
  EXPECT_GT(n[1]->m->stats().forwarded, 0u);
  // Node 1 has a single path from each end, so its duplicates come from the network's copies and
  // show that the faults took place.
  EXPECT_GT(n[1]->m->stats().dup, 0u);
}

TEST(MeetMediaNet, SignedMeshWithCards) {
  runtime::Runtime rt("mm-net");
  constexpr std::size_t kN = 4;
  FakeNet net(rt, kN, 72, Faults{.loss = 0.03, .dup = 0.05, .reorder = 0.3});
  auto& n = net.nodes;
  std::vector<RxKey> keys;
  mediasig::MediaCard cards;
  for (std::size_t i = 0; i < kN; ++i) {
    const Bytes seed(32, static_cast<std::uint8_t>(0x70 + i));
    // The card holds i + 1 and the KID is that number shifted left by 8: for i = 2, card 3 and KID
    // 0x300. A pair that disagrees would count in card_kid.
    const std::uint64_t kid = (i + 1) << 8;
    auto id = util::Identity::from_seed(seed);
    // The public key must be read before the identity is moved into set_tx_key below.
    cards.put(origin_of(n[i]->id), mediasig::Card{i + 1, id.public_key()});
    n[i]->m->set_tx_key(base_key(i), kid, std::move(id));
    keys.push_back({origin_of(n[i]->id), base_key(i), kid});
  }
  // A second loop, because every node needs the complete key list and card set.
  for (std::size_t i = 0; i < kN; ++i) {
    PeerSet peers;
    for (std::size_t j = 0; j < kN; ++j) {
      if (j != i) peers[n[j]->id] = Nbr{};
    }
    n[i]->m->set_peers(peers);
    n[i]->m->set_rx_keys(keys);
    n[i]->m->set_card(cards);
  }
  net.pin_all();

  std::uint32_t seq = 0;
  for (int r = 0; r < 40; ++r) net.round({0, 1, 2, 3}, seq, 4);
  for (std::size_t to = 0; to < kN; ++to) {
    SCOPED_TRACE(to);
    const Stats s = n[to]->m->stats();
    EXPECT_EQ(s.decrypt_fail, 0u);
    // The counters are unsigned, so a zero sum means that no card check failed for any reason.
    EXPECT_EQ(s.card_bad_sig + s.card_unsigned + s.card_kid + s.card_unknown, 0u);
    for (std::size_t from = 0; from < kN; ++from) {
      if (from != to) expect_mostly(n[to]->got[from], seq);
    }
  }
}

}  // namespace
}  // namespace wxr::calls::meetmedia
