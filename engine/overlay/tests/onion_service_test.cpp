#include "overlay/onion.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "keys/blake3.h"
#include "overlay/onion_sealed.h"
#include "overlay/tests/onion_testing.h"

namespace wxr::onion {
namespace {

using testing::XofRng;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Several engines joined as contacts; outputs are carried between them by hand.
struct Net {
  struct Peer {
    ContactKey key{};
    std::unique_ptr<Onion> onion;
    std::vector<ContactKey> contacts;
    std::vector<Received> got;
  };
  std::map<std::string, Peer> peers;
  std::map<NodeId, std::string> by_node;

  Onion& add(const std::string& name, bool relay = true) {
    Peer p;
    p.key = blake3::derive_key("test identity", as_bytes(name)).array();
    auto seed = blake3::derive_key("test seed", as_bytes(name));
    p.onion = std::make_unique<Onion>(seed, p.key, Mode::Seimbang, 0,
                                      std::make_unique<XofRng>(name));
    if (relay) p.onion->set_power(true, true, false);
    by_node[p.onion->node_id()] = name;
    return *peers.emplace(name, std::move(p)).first->second.onion;
  }
  void link(const std::string& a, const std::string& b) {
    peers[a].contacts.push_back(peers[b].key);
    peers[b].contacts.push_back(peers[a].key);
  }
  Onion& operator[](const std::string& n) { return *peers.at(n).onion; }
  const ContactKey& key(const std::string& n) { return peers.at(n).key; }
  const std::vector<ContactKey>& online(const std::string& n) { return peers.at(n).contacts; }

  // Three rounds let links and their neighbours settle.
  void exchange_ads() {
    for (int round = 0; round < 3; ++round) {
      for (auto& [name, p] : peers) {
        const Bytes ad = p.onion->my_ad(p.contacts).encode();
        for (const auto& c : p.contacts) {
          for (auto& [other, q] : peers) {
            if (q.key == c) {
              ASSERT_TRUE(q.onion->accept_ad(p.key, ad));
            }
          }
        }
      }
    }
  }

  // Hands cells to their next node and lets every mix release until all is quiet.
  void carry(std::vector<OutCell> cells) {
    std::uint64_t now = 1;
    while (!cells.empty()) {
      for (auto& [node, cell] : cells) {
        auto it = by_node.find(node);
        ASSERT_NE(it, by_node.end());
        auto& p = peers.at(it->second);
        if (auto r = p.onion->receive(cell, now)) p.got.push_back(std::move(*r));
      }
      cells.clear();
      now += 10000;
      for (auto& [name, p] : peers)
        for (auto& c : p.onion->mix().poll(now)) cells.push_back(std::move(c));
    }
  }
  std::vector<Received>& got(const std::string& n) { return peers.at(n).got; }
};

// A - R1 - R2 - R3 - B, and A holds B's advertisement.
void chain(Net& net) {
  net.add("A", false);
  net.add("B", false);
  for (auto r : {"R1", "R2", "R3"}) net.add(r);
  net.link("A", "R1");
  net.link("R1", "R2");
  net.link("R2", "R3");
  net.link("R3", "B");
  net.link("A", "B");
  net.exchange_ads();
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(OnionService, MessageCrossesThreeRelaysAndReplyComesBack) {
  Net net;
  chain(net);
  const Bytes msg = pattern(1000);  // three fragments
  auto cells = net["A"].build(net.online("A"), net.key("B"), msg);
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->size(), 3u);
  EXPECT_EQ(net["A"].last_route_len(), 3u);
  for (const auto& [node, cell] : *cells) {
    EXPECT_EQ(node, net["R1"].node_id());
    EXPECT_EQ(cell.size(), kCellLen);
  }
  net.carry(std::move(*cells));
  EXPECT_EQ(net["R1"].cells_relayed() + net["R2"].cells_relayed() + net["R3"].cells_relayed(), 9u);
  ASSERT_EQ(net.got("B").size(), 1u);
  auto& m = std::get<Received::Message>(net.got("B")[0].value);
  EXPECT_EQ(m.sender, net["A"].onion_key());
  EXPECT_EQ(m.message, msg);
  ASSERT_TRUE(m.surb);

  net["B"].add_reply_block(net.key("A"), std::move(*m.surb));
  auto back = net["B"].reply(net.key("A"), text("pong"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, net["R3"].node_id());
  net.carry({std::move(*back)});
  ASSERT_EQ(net.got("A").size(), 1u);
  auto& r = std::get<Received::Reply>(net.got("A")[0].value);
  EXPECT_EQ(r.contact, net.key("B"));
  EXPECT_EQ(r.reply, text("pong"));
  // One reply block, one reply.
  EXPECT_FALSE(net["B"].reply(net.key("A"), text("again")));
}

TEST(OnionService, MessageSizesAndEmptyMessage) {
  Net net;
  chain(net);
  EXPECT_FALSE(net["A"].build(net.online("A"), net.key("B"), pattern(kMaxMessage + 1)));
  auto empty = net["A"].build(net.online("A"), net.key("B"), {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  net.carry(std::move(*empty));
  ASSERT_EQ(net.got("B").size(), 1u);
  EXPECT_TRUE(std::get<Received::Message>(net.got("B")[0].value).message.empty());

  const Bytes big = pattern(kMaxMessage);
  auto cells = net["A"].build(net.online("A"), net.key("B"), big);
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->size(), 64u);
  net.carry(std::move(*cells));
  ASSERT_EQ(net.got("B").size(), 2u);
  EXPECT_EQ(std::get<Received::Message>(net.got("B")[1].value).message, big);
}

TEST(OnionService, TwoDisjointRoutesDeliverOnce) {
  Net net;
  net.add("A", false);
  net.add("B", false);
  for (auto r : {"R1", "R2", "R3", "R4", "R5", "R6"}) net.add(r);
  net.link("A", "R1");
  net.link("A", "R4");
  net.link("R1", "R2");
  net.link("R4", "R5");
  net.link("R2", "R3");
  net.link("R5", "R6");
  net.link("R3", "B");
  net.link("R6", "B");
  net.link("A", "B");
  net.exchange_ads();
  XofRng rng("routes");
  const auto rs = net["A"].routes(net.online("A"), net.key("B"), 2, rng);
  ASSERT_EQ(rs.size(), 2u);
  std::set<NodeId> seen;
  for (const auto& r : rs) {
    EXPECT_EQ(r.size(), 3u);
    for (const auto& [n, k] : r) {
      EXPECT_TRUE(seen.insert(n).second);
      EXPECT_NE(n, net["A"].node_id());
      EXPECT_NE(n, net["B"].node_id());
    }
  }
  auto cells = net["A"].build(net.online("A"), net.key("B"), pattern(500));
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->size(), 4u);
  net.carry(std::move(*cells));
  // The second route's copy arrives after completion and is dropped.
  EXPECT_EQ(net.got("B").size(), 1u);
}

TEST(OnionService, ShorterRoutesWhenNoThreeRelayPath) {
  Net net;
  net.add("A", false);
  net.add("B", false);
  net.add("R1");
  net.add("R2");
  net.link("A", "R1");
  net.link("R1", "R2");
  net.link("R2", "B");
  net.link("A", "B");
  net.exchange_ads();
  XofRng rng("short");
  const auto rs = net["A"].routes(net.online("A"), net.key("B"), 2, rng);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].size(), 2u);
  auto cells = net["A"].build(net.online("A"), net.key("B"), text("hi"));
  ASSERT_TRUE(cells);
  EXPECT_EQ(net["A"].last_route_len(), 2u);
  net.carry(std::move(*cells));
  EXPECT_EQ(net.got("B").size(), 1u);
  // No advertisement of the destination, or the mode off: nothing is built.
  net["A"].forget_ad(net.key("B"));
  EXPECT_FALSE(net["A"].build(net.online("A"), net.key("B"), text("hi")));
}

TEST(OnionService, ModeOffAndModeTexts) {
  Net net;
  chain(net);
  net["A"].set_mode(Mode::Off, 10);
  EXPECT_FALSE(net["A"].build(net.online("A"), net.key("B"), text("x")));
  EXPECT_EQ(parse_mode("off"), Mode::Off);
  EXPECT_EQ(parse_mode("seimbang"), Mode::Seimbang);
  EXPECT_EQ(parse_mode("maksimal"), Mode::Maksimal);
  for (auto bad : {"Off", "SEIMBANG", "maksimal ", "", "on"}) EXPECT_FALSE(parse_mode(bad)) << bad;
  XofRng rng("delays");
  EXPECT_EQ(net["A"].hop_delay(rng), 0u);
  net["A"].set_mode(Mode::Maksimal, 10);
  for (int i = 0; i < 200; ++i) EXPECT_LE(net["A"].hop_delay(rng), 5000u);
}

TEST(OnionService, AdvertisementWireAndRefusals) {
  Ad ad;
  ad.onion_key.fill(9);
  ad.relay = true;
  for (int i = 0; i < 40; ++i) {
    Link l;
    l.node.fill(static_cast<std::uint8_t>(i));
    l.key.fill(1);
    l.neighbours.resize(20);
    ad.links.push_back(l);
  }
  Bytes wire = ad.encode();
  EXPECT_EQ(wire[34], 32);
  wire.push_back(0xee);  // trailing bytes are ignored
  auto back = Ad::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->links.size(), 32u);
  EXPECT_EQ(back->links[0].neighbours.size(), 16u);
  EXPECT_TRUE(back->relay);

  Bytes bad = wire;
  bad[0] = 2;
  EXPECT_EQ(Ad::decode(bad).error(), WireError::Malformed);
  bad = wire;
  bad[34] = 33;
  EXPECT_EQ(Ad::decode(bad).error(), WireError::Malformed);
  EXPECT_EQ(Ad::decode(ByteView(wire).first(34)).error(), WireError::Truncated);
  EXPECT_EQ(Ad::decode({}).error(), WireError::Truncated);
  EXPECT_EQ(Ad::decode(ByteView(wire).first(35 + 60)).error(), WireError::Truncated);
  bad = wire;
  bad[35 + 64] = 17;
  EXPECT_EQ(Ad::decode(bad).error(), WireError::Malformed);
  Bytes relay2 = wire;
  relay2[33] = 2;
  EXPECT_FALSE(Ad::decode(relay2)->relay);

  Net net;
  Onion& a = net.add("A");
  Onion& b = net.add("B");
  // A low-order onion key, own or in a link, is refused and nothing is kept.
  Ad zero;
  EXPECT_FALSE(a.accept_ad(net.key("B"), zero.encode()));
  EXPECT_FALSE(a.accept_ad(net.key("B"), Bytes{1, 2, 3}));
  Ad good = b.my_ad({});
  good.links.push_back(Link{{}, net["A"].node_id(), {}});  // zero key
  EXPECT_FALSE(a.accept_ad(net.key("B"), good.encode()));
  EXPECT_EQ(a.ad_of(net.key("B")), nullptr);
  // A link naming the advertiser itself, or a repeated link, is left out.
  Ad self = b.my_ad({});
  self.links.push_back(Link{{}, b.node_id(), b.onion_key()});
  self.links.push_back(Link{{}, a.node_id(), a.onion_key()});
  self.links.push_back(Link{{}, a.node_id(), a.onion_key()});
  ASSERT_TRUE(a.accept_ad(net.key("B"), self.encode()));
  ASSERT_EQ(a.ad_of(net.key("B"))->links.size(), 1u);
}

TEST(OnionService, PowerSavingWithdrawsRelaying) {
  Net net;
  chain(net);
  net["R1"].set_power(true, true, true);
  EXPECT_FALSE(net["R1"].my_ad(net.online("R1")).relay);
  auto cells = net["A"].build(net.online("A"), net.key("B"), text("x"));
  ASSERT_TRUE(cells);
  net.carry(std::move(*cells));
  EXPECT_EQ(net["R1"].cells_relayed(), 0u);
  EXPECT_TRUE(net.got("B").empty());
  net["R1"].set_power(true, true, false);
  net["R1"].set_relay_enabled(false);
  EXPECT_FALSE(net["R1"].my_ad(net.online("R1")).relay);
}

// Fragments sealed by hand and sent straight to B, to reach the reassembly limits.
struct Direct {
  Net net;
  Onion* b;
  XofRng rng{"direct"};
  Direct() { b = &net.add("B", false); }
  Bytes cell(const Secret<32>& sender, std::uint64_t id, std::uint8_t index, std::uint8_t count) {
    Bytes frag(8);
    for (int i = 0; i < 8; ++i) frag[i] = static_cast<std::uint8_t>(id >> (8 * i));
    frag.push_back(index);
    frag.push_back(count);
    frag.push_back(0x42);
    auto sealed = sealed::seal(sender, b->onion_key(), nullptr, frag, rng).value();
    const Hop hop{b->node_id(), b->onion_key(), 0};
    return sphinx::create_cell(std::span(&hop, 1), FinalHop{FinalHop::Deliver{}}, sealed, rng)
        .value();
  }
  bool take(const Secret<32>& sender, std::uint64_t id, std::uint8_t index, std::uint8_t count) {
    return b->receive(cell(sender, id, index, count), 1).has_value();
  }
};

Secret<32> sender_secret(int i) {
  return blake3::derive_key("test sender", as_bytes(std::to_string(i)));
}

TEST(OnionService, ReassemblyRefusalsAndLimits) {
  Direct d;
  const auto s = sender_secret(0);
  EXPECT_FALSE(d.take(s, 1, 1, 1));   // index equal to count
  EXPECT_FALSE(d.take(s, 1, 0, 65));  // too many fragments
  EXPECT_FALSE(d.take(s, 1, 0, 0));
  EXPECT_EQ(d.b->reassemblies(), 0u);
  EXPECT_TRUE(d.take(s, 2, 0, 1));
  EXPECT_FALSE(d.take(s, 2, 0, 1));  // a second copy of a completed message
  // A count that disagrees with the first fragment's is dropped.
  EXPECT_FALSE(d.take(s, 3, 0, 2));
  EXPECT_FALSE(d.take(s, 3, 1, 3));
  EXPECT_TRUE(d.take(s, 3, 1, 2));

  // Sixteen open messages per sender; the seventeenth is refused.
  for (std::uint64_t id = 100; id < 116; ++id) EXPECT_FALSE(d.take(s, id, 0, 2));
  EXPECT_EQ(d.b->reassemblies(), 16u);
  EXPECT_FALSE(d.take(s, 200, 0, 2));
  EXPECT_EQ(d.b->reassemblies(), 16u);
  EXPECT_FALSE(d.take(s, 200, 1, 2));  // its first half was never kept
  EXPECT_TRUE(d.take(s, 100, 1, 2));

  // Filling all slots from many senders abandons the oldest.
  for (int k = 1; k <= 16; ++k) {
    const auto other = sender_secret(k);
    for (std::uint64_t id = 0; id < 16; ++id) EXPECT_FALSE(d.take(other, id, 0, 2));
  }
  EXPECT_EQ(d.b->reassemblies(), kMaxReassemblies);
  EXPECT_FALSE(d.take(s, 101, 1, 2));  // among the oldest, abandoned
  EXPECT_TRUE(d.take(sender_secret(16), 15, 1, 2));

  // Only allowed senders are taken.
  d.b->set_allowed_senders(std::set<ByteArray<32>>{});
  EXPECT_FALSE(d.take(s, 300, 0, 1));
  d.b->set_allowed_senders(std::nullopt);
  EXPECT_TRUE(d.take(s, 300, 0, 1));
}

TEST(OnionService, RepliesUseNewestBlockAndAreBounded) {
  Net net;
  chain(net);
  // Three messages give B three reply blocks from A.
  for (int i = 0; i < 3; ++i) {
    auto cells = net["A"].build(net.online("A"), net.key("B"), text(std::to_string(i)));
    ASSERT_TRUE(cells);
    net.carry(std::move(*cells));
  }
  ASSERT_EQ(net.got("B").size(), 3u);
  std::vector<Surb> blocks;
  for (auto& r : net.got("B")) blocks.push_back(std::move(*std::get<Received::Message>(r.value).surb));
  const NodeId first = blocks[0].first_hop;
  for (auto& s : blocks) net["B"].add_reply_block(net.key("A"), s.clone());
  EXPECT_FALSE(net["B"].reply(net.key("A"), pattern(kMaxReply + 1)));
  EXPECT_EQ(net["B"].reply_blocks_from(net.key("A")), 3u);
  auto out = net["B"].reply(net.key("A"), pattern(kMaxReply));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, first);
  net.carry({std::move(*out)});
  ASSERT_EQ(net.got("A").size(), 1u);
  EXPECT_EQ(std::get<Received::Reply>(net.got("A")[0].value).reply, pattern(kMaxReply));
  // The block used was the newest: replaying over it again is not possible, the older
  // two remain and still work.
  EXPECT_EQ(net["B"].reply_blocks_from(net.key("A")), 2u);
  auto older = net["B"].reply(net.key("A"), text("o"));
  ASSERT_TRUE(older);
  net.carry({std::move(*older)});
  EXPECT_EQ(net.got("A").size(), 2u);

  // Blocks held from a peer are capped; the oldest go.
  for (std::size_t i = 0; i < kMaxHeldSurbs + 10; ++i)
    net["B"].add_reply_block(net.key("R3"), blocks[0].clone());
  EXPECT_EQ(net["B"].reply_blocks_from(net.key("R3")), kMaxHeldSurbs);
  // The cap is a setting: a lower one trims the list at its next addition.
  net["B"].set_max_reply_blocks(8);
  net["B"].add_reply_block(net.key("R3"), blocks[0].clone());
  EXPECT_EQ(net["B"].reply_blocks_from(net.key("R3")), 8u);
}

TEST(OnionService, CoverCellsLoopBackAndAreDropped) {
  Net net;
  chain(net);
  auto cells = net["A"].cover(net.online("A"),
                              {CellKind::Loop, CellKind::Drop, CellKind::Idle, CellKind::Real});
  EXPECT_EQ(cells.size(), 2u);
  EXPECT_EQ(net["A"].cover_cells(), 2u);
  net.carry(std::move(cells));
  EXPECT_TRUE(net.got("A").empty());
  EXPECT_GE(net["R1"].cells_relayed(), 2u);
  EXPECT_TRUE(net["B"].cover({net.key("R1")}, {CellKind::Loop}).empty());  // no ad held
}

}  // namespace
}  // namespace wxr::onion
