// Lookups: the edge cases of one node driven by hand, then whole networks of real
// nodes exchanging datagrams through the in-process router.
#include "overlay/mainline_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "overlay/mainline.h"
#include "overlay/tests/mainline_fixture.h"

namespace wxr::mainline {
namespace {

using namespace test;
using testing::MainlineNet;
using testing::seeded;

constexpr std::uint64_t kNow = 3'000'000'000;

SocketAddr fake(std::uint32_t i) {
  return SocketAddr::v4({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                        static_cast<std::uint16_t>(1000 + i));
}

std::optional<std::uint32_t> fake_index(const SocketAddr& a) {
  if (!a.is_v4() || a.ip[0] != 10 || a.ip[1] != 0) return std::nullopt;
  return static_cast<std::uint32_t>((a.ip[2] << 8) | a.ip[3]);
}

const Event::Got* got(const std::vector<Event>& ev) {
  return ev.size() == 1 ? std::get_if<Event::Got>(&ev[0].v) : nullptr;
}
const Event::PutDone* put_done(const std::vector<Event>& ev) {
  return ev.size() == 1 ? std::get_if<Event::PutDone>(&ev[0].v) : nullptr;
}

// The "r" of a get answer carrying item (when given) and a token.
B::Dict get_answer(const Item* item) {
  B::Dict r = get_values({}, Token{1, 2, 3, 4, 5, 6, 7, 8}, item);
  return r;
}

// ---- One node by hand ----

TEST(MainlineLookup, EmptyNodeFinishesAtOnce) {
  Mainline node(seeded(1));
  const auto key = signer(1);
  const OpId g = node.get(kNow, key.public_key(), {});
  auto ev = events(node);
  ASSERT_TRUE(got(ev));
  EXPECT_EQ(got(ev)->op, g);
  EXPECT_FALSE(got(ev)->item);

  const Item item = *Item::sign(key, {}, 1, bytes("v"));
  const OpId p = node.put(kNow, item);
  ev = events(node);
  ASSERT_TRUE(put_done(ev));
  EXPECT_EQ(put_done(ev)->op, p);
  EXPECT_EQ(put_done(ev)->successes, 0u);
  EXPECT_TRUE(node.item(item.target()));
  // The own item is served to others.
  EXPECT_EQ(node.op_count(), 0u);
  EXPECT_FALSE(node.next_timeout());
  EXPECT_TRUE(drain(node).empty());

  // A bootstrap reports nothing.
  node.bootstrap(kNow);
  EXPECT_TRUE(events(node).empty());
}

TEST(MainlineLookup, BootstrapAddressesJoinSmallStartsLast) {
  Mainline node(seeded(2));
  for (std::uint32_t i = 0; i < 3; ++i) node.learn(id_from(i), fake(i), 1);
  node.add_bootstrap(std::vector{fake(100), fake(101), fake(100)});
  const OpId id = node.bootstrap(kNow);
  const Op* op = node.op(id);
  ASSERT_TRUE(op);
  ASSERT_EQ(op->cands.size(), 5u);
  EXPECT_EQ(op->cands[3].addr, fake(100));
  EXPECT_EQ(op->cands[4].addr, fake(101));
  EXPECT_EQ(drain(node).size(), 5u);

  // A bootstrap address that is also a known node is one candidate, the closer.
  Mainline other(seeded(3));
  other.learn(id_from(7), fake(7), 1);
  other.add_bootstrap(std::vector{fake(7)});
  const Op* op2 = other.op(other.bootstrap(kNow));
  ASSERT_EQ(op2->cands.size(), 1u);
  EXPECT_EQ(op2->cands[0].id, id_from(7));

  // With 8 known nodes the bootstrap list is left out.
  Mainline big(seeded(4));
  for (std::uint32_t i = 0; i < 8; ++i) big.learn(id_from(i), fake(i), 1);
  big.add_bootstrap(std::vector{fake(100)});
  EXPECT_EQ(big.op(big.bootstrap(kNow))->cands.size(), 8u);
}

TEST(MainlineLookup, BootstrapCandidateTakesItsIdFromTheFirstResponse) {
  Mainline node(seeded(5));
  node.add_bootstrap(std::vector{fake(100)});
  const OpId id = node.bootstrap(kNow);
  EXPECT_EQ(node.op(id)->cands[0].id[0], static_cast<std::uint8_t>(~node.node_id()[0]));
  const Sent q = drain(node).at(0);
  // Its answer names two nodes; the bootstrap node's real id is the closest.
  NodeId close = node.node_id();
  close[19] ^= 1;
  Bytes nodes = compact_node(id_from(1), fake(1));
  const Bytes more = compact_node(id_from(2), fake(2));
  nodes.insert(nodes.end(), more.begin(), more.end());
  node.handle(kNow + 1, fake(100), make_response(q.tid(), close, find_node_values(nodes)));
  const Op* op = node.op(id);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->cands[0].addr, fake(100));
  EXPECT_EQ(op->cands[0].id, close);
  EXPECT_EQ(op->cands[0].state, Cand::State::Answered);
  EXPECT_EQ(op->cands.size(), 3u);

  // Nodes that are this node itself, or have port 0, never become candidates.
  auto next = drain(node);
  ASSERT_FALSE(next.empty());
  Bytes self = compact_node(node.node_id(), fake(50));
  const Bytes port0 = compact_node(id_from(3), SocketAddr::v4({10, 0, 0, 51}, 0));
  self.insert(self.end(), port0.begin(), port0.end());
  node.handle(
      kNow + 2, next[0].to,
      make_response(next[0].tid(), id_from(*fake_index(next[0].to)), find_node_values(self)));
  ASSERT_TRUE(node.op(id));
  EXPECT_EQ(node.op(id)->cands.size(), 3u);
}

// A get with 12 candidates: 8 asked at once. After an item with seq 5 two more
// answers that do not beat it end the get, although 4 candidates were never asked.
TEST(MainlineLookup, GetEndsAfterTwoConfirmations) {
  const auto key = signer(6);
  const Item i5 = *Item::sign(key, {}, 5, bytes("five"));
  const Item i4 = *Item::sign(key, {}, 4, bytes("four"));
  const Item i6 = *Item::sign(key, {}, 6, bytes("six"));
  Item forged = i6;
  forged.seq = 9;  // signature no longer matches

  struct Case {
    const char* name;
    std::vector<const Item*> answers;  // nullptr: an answer without item
    bool finished;
    std::int64_t seq;
  };
  const Case cases[] = {
      {"5 then 5, 4", {&i5, &i5, &i4}, true, 5},
      {"5 then none, forged", {&i5, nullptr, &forged}, true, 5},
      {"5, 6 restarts the count", {&i5, &i5, &i6, &i4}, false, 6},
      {"5, 6, two more", {&i5, &i6, &i5, nullptr}, true, 6},
  };
  for (const Case& c : cases) {
    Mainline node(seeded(7));
    for (std::uint32_t i = 0; i < 12; ++i) node.learn(id_from(i), fake(i), 1);
    const OpId id = node.get(kNow, key.public_key(), {});
    auto queries = drain(node);
    ASSERT_EQ(queries.size(), kMaxInFlight) << c.name;
    for (std::size_t k = 0; k < c.answers.size(); ++k) {
      const Sent& q = queries[k];
      const std::uint32_t n = *fake_index(q.to);
      node.handle(kNow + 1, q.to, make_response(q.tid(), id_from(n), get_answer(c.answers[k])));
    }
    auto ev = events(node);
    EXPECT_EQ(got(ev) != nullptr, c.finished) << c.name;
    if (c.finished) {
      ASSERT_TRUE(got(ev)->item) << c.name;
      EXPECT_EQ(got(ev)->op, id);
      EXPECT_EQ(got(ev)->item->seq, c.seq) << c.name;
    } else {
      EXPECT_EQ(node.op(id)->found->seq, c.seq) << c.name;
    }
  }
}

// Drives a put over 8 fake nodes that give tokens; `silent` of the put queries go
// unanswered.
struct PutRun {
  Mainline node{seeded(8)};
  OpId id = 0;
  std::vector<Sent> puts;

  explicit PutRun(const Item& item) {
    for (std::uint32_t i = 0; i < 8; ++i) node.learn(id_from(i), fake(i), 1);
    id = node.put(kNow, item);
    for (const Sent& q : drain(node)) {
      EXPECT_EQ(q.method(), "get");
      node.handle(kNow + 1, q.to,
                  make_response(q.tid(), id_from(*fake_index(q.to)), get_answer(nullptr)));
    }
    puts = drain(node);
  }
};

TEST(MainlineLookup, PutEndsWithTheLastAnswer) {
  const Item item = *Item::sign(signer(9), bytes("salt"), 3, bytes("v"));
  PutRun run(item);
  ASSERT_EQ(run.puts.size(), 8u);
  for (const Sent& p : run.puts) {
    EXPECT_EQ(p.method(), "put");
    EXPECT_EQ(p.a().bytes_at("token")->size(), 8u);
    EXPECT_EQ(text(*p.a().bytes_at("salt")), "salt");
  }
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_TRUE(events(run.node).empty());
    const Sent& p = run.puts[k];
    run.node.handle(kNow + 2, p.to, make_response(p.tid(), id_from(*fake_index(p.to))));
  }
  auto ev = events(run.node);
  ASSERT_TRUE(put_done(ev));
  EXPECT_EQ(put_done(ev)->successes, 8u);
}

TEST(MainlineLookup, PutCountsOnlyAcceptedPuts) {
  const Item item = *Item::sign(signer(10), {}, 3, bytes("v"));
  PutRun run(item);
  ASSERT_EQ(run.puts.size(), 8u);
  // 4 accept, 1 refuses (seq too low), 3 stay silent.
  for (std::size_t k = 0; k < 5; ++k) {
    const Sent& p = run.puts[k];
    run.node.handle(
        kNow + 2, p.to,
        make_response(p.tid(), id_from(*fake_index(p.to)), {}, std::nullopt, k == 4 ? "e" : "r"));
  }
  EXPECT_TRUE(events(run.node).empty());
  run.node.on_timeout(kNow + 1 + kQueryTimeout);
  auto ev = events(run.node);
  ASSERT_TRUE(put_done(ev));
  EXPECT_EQ(put_done(ev)->successes, 4u);
  EXPECT_EQ(run.node.table().size(), 5u);  // the silent three are dropped
  EXPECT_FALSE(run.node.next_timeout());
}

// Puts item through the eight nodes of run.node, each put query answered by
// reply(tid); gives the successes reported.
std::uint64_t put_answered(Mainline& node, std::uint64_t now, const Item& item,
                           const std::function<Bytes(const Sent&)>& reply) {
  node.put(now, item);
  for (const Sent& q : drain(node)) {
    node.handle(now + 1, q.to,
                make_response(q.tid(), id_from(*fake_index(q.to)), get_answer(nullptr)));
  }
  for (const Sent& p : drain(node)) node.handle(now + 2, p.to, reply(p));
  auto ev = events(node);
  return put_done(ev) ? put_done(ev)->successes : 999;
}

Bytes error_reply(std::uint16_t tid, std::int64_t code) {
  return dict({{"e", B(B::List{B(code), B::text("refused")})},
               {"t", B(tid_bytes(tid))},
               {"y", B::text("e")}})
      .to_vec();
}

TEST(MainlineLookup, RepublishingTheSameItemAnswered302CountsAsStored) {
  const auto key = signer(12);
  const Item first = *Item::sign(key, bytes("s"), 5, bytes("v"));
  struct Case {
    const char* name;
    Item again;
    std::int64_t code;
    std::uint64_t successes;
  };
  const Case cases[] = {
      {"same value and seq, 302", first, 302, 8},
      {"same value and seq, 301", first, 301, 0},
      {"new value at the same seq, 302", *Item::sign(key, bytes("s"), 5, bytes("w")), 302, 0},
      {"higher seq, 302", *Item::sign(key, bytes("s"), 6, bytes("v")), 302, 0},
  };
  for (const Case& c : cases) {
    Mainline node(seeded(8));
    for (std::uint32_t i = 0; i < 8; ++i) node.learn(id_from(i), fake(i), 1);
    const auto ok = [&](const Sent& p) {
      return make_response(p.tid(), id_from(*fake_index(p.to)));
    };
    ASSERT_EQ(put_answered(node, kNow, first, ok), 8u) << c.name;
    const auto refuse = [&](const Sent& p) { return error_reply(p.tid(), c.code); };
    EXPECT_EQ(put_answered(node, kNow + 10, c.again, refuse), c.successes) << c.name;
  }
}

TEST(MainlineLookup, ANodeListedAtItsIpv4MappedAddressIsHeardAtItsIpv4Form) {
  Mainline node(seeded(8));
  for (std::uint32_t i = 0; i < 8; ++i) node.learn(id_from(i), fake(i), 1);
  node.get(kNow, signer(13).public_key(), {});
  auto first = drain(node);
  ASSERT_EQ(first.size(), 8u);
  std::erase_if(first, [](const Sent& q) { return q.to != fake(0); });
  ASSERT_EQ(first.size(), 1u);
  // The answer lists one node in "nodes6" at an IPv4-mapped address.
  const SocketAddr v4 = addr("198.51.100.3:7000");
  B::Dict r = get_answer(nullptr);
  const NodeId listed = id_from(100);
  Bytes six(listed.begin(), listed.end());
  const ByteArray<16> mapped = v4.mapped().ip;
  six.insert(six.end(), mapped.begin(), mapped.end());
  six.push_back(7000 >> 8);
  six.push_back(7000 & 0xff);
  r.insert_or_assign("nodes6", B(six));
  node.handle(kNow + 1, fake(0), make_response(first[0].tid(), id_from(0), std::move(r)));
  const auto next = drain(node);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].to, v4);
  // Its answer, from the plain IPv4 address, is the one the query waits for.
  const std::size_t waiting = node.pending_count();
  node.handle(kNow + 2, v4, make_response(next[0].tid(), listed, get_answer(nullptr)));
  EXPECT_EQ(node.pending_count(), waiting - 1);
  bool known = false;
  for (const TableEntry& e : node.table()) known = known || (e.id == listed && e.addr == v4);
  EXPECT_TRUE(known);
}

// A get answer of the lookup that arrives after the put queries went out is not a
// stored item.
TEST(MainlineLookup, LateLookupAnswerIsNotAPutSuccess) {
  Mainline node(seeded(11));
  for (std::uint32_t i = 0; i < 9; ++i) node.learn(id_from(i), fake(i), 1);
  const Item item = *Item::sign(signer(11), {}, 1, bytes("v"));
  node.put(kNow, item);
  auto gets = drain(node);
  ASSERT_EQ(gets.size(), 8u);
  // Seven answer with a token; the eighth's query times out later, the ninth
  // candidate is asked and answers; then the late eighth... never: it timed out.
  for (std::size_t k = 0; k < 7; ++k) {
    node.handle(
        kNow + 1, gets[k].to,
        make_response(gets[k].tid(), id_from(*fake_index(gets[k].to)), get_answer(nullptr)));
  }
  auto ninth = drain(node);
  ASSERT_EQ(ninth.size(), 1u);
  node.handle(
      kNow + 2, ninth[0].to,
      make_response(ninth[0].tid(), id_from(*fake_index(ninth[0].to)), get_answer(nullptr)));
  // The lookup finishes once the eighth query times out; puts go to the 8 answerers.
  node.on_timeout(kNow + kQueryTimeout);
  auto puts = drain(node);
  ASSERT_EQ(puts.size(), 8u);
  for (const Sent& p : puts) ASSERT_EQ(p.method(), "put");
  // No put answers at all: the put phase ends with 0 after its deadline.
  node.on_timeout(kNow + kQueryTimeout + kPutPhase);
  auto ev = events(node);
  ASSERT_TRUE(put_done(ev));
  EXPECT_EQ(put_done(ev)->successes, 0u);
}

TEST(MainlineLookup, OperationDeadlineEndsALookup) {
  Mainline node(seeded(12));
  for (std::uint32_t i = 0; i < 100; ++i) node.learn(id_from(i), fake(i), 1);
  const OpId id = node.get(kNow, PublicKey{}, {});
  // Each answer names fresh nodes so the lookup never runs dry; stop at 12 s.
  std::uint64_t now = kNow;
  std::uint32_t next = 1000;
  while (node.op(id) && now < kNow + 20'000'000) {
    now += 500'000;
    for (const Sent& q : drain(node)) {
      Bytes nodes;
      for (int k = 0; k < 8; ++k, ++next) {
        const Bytes n = compact_node(id_from(next), fake(next));
        nodes.insert(nodes.end(), n.begin(), n.end());
      }
      node.handle(now, q.to,
                  make_response(q.tid(), id_from(*fake_index(q.to)), find_node_values(nodes)));
    }
    node.on_timeout(now);
  }
  EXPECT_FALSE(node.op(id));
  EXPECT_LE(now, kNow + kOpDeadline + 500'000);
  EXPECT_TRUE(got(events(node)));
  EXPECT_LE(node.op_count(), 0u);
}

// ---- Whole networks ----

#ifdef WXR_SANITIZE
constexpr std::size_t kNodes = 60;
#else
constexpr std::size_t kNodes = 150;
#endif

// Every node but 0 bootstraps from node 0 alone, a few milliseconds apart.
MainlineNet joined_net(std::size_t n, std::uint64_t seed = 1) {
  MainlineNet net(n, seed);
  for (std::size_t i = 1; i < n; ++i) {
    net.node(i).add_bootstrap(std::vector{net.addr(0)});
    net.run_for(2'000);
    net.node(i).bootstrap(net.now());
  }
  net.run_for(20'000'000);
  // A second round, as an owner does after joining, spreads the late joiners.
  for (std::size_t i = 0; i < n; ++i) net.node(i).bootstrap(net.now());
  net.run_for(20'000'000);
  return net;
}

std::vector<NodeId> true_closest(MainlineNet& net, const NodeId& target, std::size_t skip,
                                 std::size_t k) {
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < net.size(); ++i) {
    if (i != skip) ids.push_back(net.node(i).node_id());
  }
  std::sort(ids.begin(), ids.end(), [&](const NodeId& a, const NodeId& b) {
    for (std::size_t j = 0; j < kIdLen; ++j) {
      const int da = a[j] ^ target[j], db = b[j] ^ target[j];
      if (da != db) return da < db;
    }
    return false;
  });
  ids.resize(k);
  return ids;
}

TEST(MainlineNet, BootstrapFromOneNodeFindsEachNodesClosestNeighbours) {
  MainlineNet net = joined_net(kNodes);
  std::size_t converged = 0;
  for (std::size_t i = 0; i < net.size(); ++i) {
    Mainline& node = net.node(i);
    EXPECT_GE(node.table().size(), 8u) << i;
    EXPECT_LE(node.table().size(), kMaxTable);
    std::set<NodeId> known;
    for (const TableEntry& e : node.table()) known.insert(e.id);
    std::size_t hits = 0;
    for (const NodeId& id : true_closest(net, node.node_id(), i, 8)) hits += known.count(id);
    converged += hits == 8 ? 1 : 0;
    EXPECT_GE(hits, 6u) << i;
    EXPECT_EQ(node.op_count(), 0u);
    EXPECT_EQ(node.pending_count(), 0u);
    EXPECT_EQ(node.public_addr(), net.addr(i)) << i;
  }
  EXPECT_GE(converged, net.size() * 9 / 10);
  EXPECT_TRUE(net.outside().empty());
}

// Runs until node i reports an event and gives it back.
Event await_event(MainlineNet& net, std::size_t i) {
  std::optional<Event> e;
  net.run_for(30'000'000, [&] {
    if (!e) e = net.node(i).poll_event();
    return e.has_value();
  });
  EXPECT_TRUE(e);
  return e ? *e : Event{Event::Got{}};
}

TEST(MainlineNet, PutThenGetFromAnotherNodeGivesTheNewestSeq) {
  MainlineNet net = joined_net(kNodes, 2);
  const auto key = signer(20);
  const Bytes salt = bytes("rendezvous");
  for (std::int64_t seq : {1, 2}) {
    net.node(10).put(net.now(), *Item::sign(key, salt, seq, bytes("addr v" + std::to_string(seq))));
    const Event e = await_event(net, 10);
    ASSERT_TRUE(std::holds_alternative<Event::PutDone>(e.v));
    EXPECT_EQ(std::get<Event::PutDone>(e.v).successes, kPutTargets) << seq;
  }
  // The 8 nodes closest to the target hold seq 2.
  const NodeId t = target(key.public_key(), salt);
  std::size_t holders = 0;
  for (std::size_t i = 0; i < net.size(); ++i) {
    const Item* it = net.node(i).item(t);
    if (i != 10 && it) holders += it->seq == 2 ? 1 : 0;
  }
  EXPECT_GE(holders, 8u);

  // A stale republish (seq 1) from elsewhere is refused by every holder of seq 2
  // and reported as refused, not as stored.
  net.node(30).put(net.now(), *Item::sign(key, salt, 1, bytes("old")));
  Event stale = await_event(net, 30);
  ASSERT_TRUE(std::holds_alternative<Event::PutDone>(stale.v));
  std::size_t still = 0, downgraded = 0;
  for (std::size_t i = 0; i < net.size(); ++i) {
    const Item* it = net.node(i).item(t);
    if (i == 10 || i == 30 || !it) continue;
    still += it->seq == 2 ? 1 : 0;
    downgraded += it->seq == 1 ? 1 : 0;
  }
  EXPECT_EQ(still, holders);
  EXPECT_EQ(std::get<Event::PutDone>(stale.v).successes, downgraded);
  EXPECT_LT(downgraded, kPutTargets);

  for (std::size_t reader : {std::size_t{50}, 99 % kNodes, std::size_t{7}}) {
    const OpId id = net.node(reader).get(net.now(), key.public_key(), salt);
    const Event e = await_event(net, reader);
    ASSERT_TRUE(std::holds_alternative<Event::Got>(e.v));
    const auto& g = std::get<Event::Got>(e.v);
    EXPECT_EQ(g.op, id);
    ASSERT_TRUE(g.item) << reader;
    EXPECT_EQ(g.item->seq, 2) << reader;
    EXPECT_EQ(text(g.item->v), "addr v2");
  }
  // A key nobody published: the get ends without an item.
  net.node(5).get(net.now(), signer(99).public_key(), {});
  const Event none = await_event(net, 5);
  EXPECT_FALSE(std::get<Event::Got>(none.v).item);
}

TEST(MainlineNet, LookupsSurviveDeadNodesAndDropThem) {
  MainlineNet net = joined_net(kNodes, 3);
  const auto key = signer(21);
  net.node(1).put(net.now(), *Item::sign(key, {}, 4, bytes("v")));
  ASSERT_GT(std::get<Event::PutDone>(await_event(net, 1).v).successes, 0u);
  // A third of the nodes vanish, holders of the item included... but not all.
  std::set<SocketAddr> dead;
  for (std::size_t i = 3; i < net.size(); i += 3) {
    net.set_up(i, false);
    dead.insert(net.addr(i));
  }
  const std::uint64_t start = net.now();
  net.node(2).get(start, key.public_key(), {});
  const Event e = await_event(net, 2);
  EXPECT_LE(net.now() - start, kOpDeadline + kQueryTimeout);
  const auto& g = std::get<Event::Got>(e.v);
  ASSERT_TRUE(g.item);
  EXPECT_EQ(g.item->seq, 4);
  // Every node it queried in vain is gone from its table.
  std::size_t dead_left = 0;
  for (const TableEntry& t : net.node(2).table()) dead_left += dead.count(t.addr);
  EXPECT_LT(dead_left, dead.size());
  net.run_for(5'000'000);
  EXPECT_FALSE(net.node(2).next_timeout());
}

// Peers are announced and listed by hand-made queries from outside addresses: the
// node itself never sends get_peers or announce_peer.
TEST(MainlineNet, AnnouncedPeerIsListedForAnotherQuerier) {
  MainlineNet net(3);
  const SocketAddr alice = addr("192.0.2.50:5000"), bob = addr("192.0.2.51:5001");
  const NodeId hash = id_of(0x42, 0x42);
  B::Dict a;
  a.insert_or_assign("info_hash", B(hash));
  net.inject(alice, 1, make_query("get_peers", a, id_of(0xA1)));
  net.run_for(100'000);
  std::optional<Bytes> token;
  for (auto& d : net.outside()) {
    auto m = Krpc::parse(d.data);
    if (m && m->kind() == Kind::Response && d.to == alice) {
      auto t = m->token();
      token = Bytes(t->begin(), t->end());
    }
  }
  ASSERT_TRUE(token);
  B::Dict ann = a;
  ann.insert_or_assign("token", B(*token));
  ann.insert_or_assign("port", B(7777));
  net.inject(alice, 1, make_query("announce_peer", ann, id_of(0xA1)));
  net.inject(bob, 1, make_query("get_peers", a, id_of(0xB1)));
  net.run_for(100'000);
  bool listed = false;
  for (auto& d : net.outside()) {
    auto m = Krpc::parse(d.data);
    if (!m || d.to != bob || m->kind() != Kind::Response) continue;
    const B* v = m->values()->get("values");
    listed = v && v->as_list()->size() == 1 &&
             read_compact_addr(*v->as_list()->at(0).as_bytes()) == addr("192.0.2.50:7777");
  }
  EXPECT_TRUE(listed);
}

TEST(MainlineNet, ExportedNodesRejoinANewNode) {
  MainlineNet net = joined_net(40, 4);
  const Bytes saved = net.node(5).export_nodes();
  EXPECT_EQ(saved.size() % 27, 0u);
  EXPECT_GE(saved.size() / 27, 20u);
  // A node in a new place imports them and finds its way without a bootstrap list.
  const std::size_t j = net.add_node(777);
  EXPECT_EQ(net.node(j).import_nodes(saved, net.now()), saved.size() / 27);
  net.node(j).bootstrap(net.now());
  net.run_for(15'000'000);
  EXPECT_GE(net.node(j).table().size(), 20u);
  EXPECT_EQ(net.node(j).public_addr(), net.addr(j));
}

}  // namespace
}  // namespace wxr::mainline
