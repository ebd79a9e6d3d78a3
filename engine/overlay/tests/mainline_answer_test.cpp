// Answers to other nodes' queries: which queries are answered, the answer budget,
// announced peers, stored items with their seq and CAS rules, and the verification
// ping of unknown queriers.
#include "overlay/mainline_answer.h"

#include <gtest/gtest.h>

#include "overlay/mainline.h"
#include "overlay/tests/mainline_fixture.h"

namespace wxr::mainline {
namespace {

using namespace test;
using testing::seeded;

// Times count microseconds, so this is 9,000 s. It is large enough for tests to subtract
// 600'000'000 (10 minutes) without wrapping the unsigned value.
constexpr std::uint64_t kNow = 9'000'000'000;
const SocketAddr kAsker = addr("198.51.100.20:7000");
const NodeId kHash = id_of(0x77, 0x77);

// A node that knows `known` IPv4 nodes.
Mainline node_with(std::size_t known) {
  // The fixed seed is the same for every node built here. Nodes are learned at time 1, long before
  // kNow, so a later change of a table entry's seen time is easy to tell apart.
  Mainline node(seeded(3));
  for (std::uint32_t i = 0; i < known; ++i) node.learn(id_from(i), testing::net_addr(i), 1);
  return node;
}

// A query of exactly `size` bytes in canonical form, padded with an extra argument.
Bytes sized_query(std::string_view method, B::Dict args, std::size_t size) {
  // Tries a query with a sender id first and goes without one only if no padding reaches the size.
  // The exact size matters because callers work out the expected answer budget as a multiple of
  // it.
  for (bool with_id : {true, false}) {
    for (std::size_t pad = 0; pad < size; ++pad) {
      // Padding one string cannot reach every length: a 9-byte bencoded string takes 11 bytes and
      // a 10-byte one takes 13, because the length prefix gains a digit. The extra integer
      // argument adds 7 bytes ("1:x" and "i10e"), which shifts the reachable sizes and closes that
      // gap.
      for (std::size_t extra : {0, 1, 2}) {
        B::Dict a = args;
        // pad counts one more than the string length, so pad 0 means no "p" argument and pad 1
        // means an empty string.
        if (pad) a.insert_or_assign("p", B(Bytes(pad - 1, 'x')));
        if (extra) a.insert_or_assign("x", B(static_cast<B::Int>(extra * 10)));
        std::optional<NodeId> id;
        if (with_id) id = id_of(0xEE, 0x11);
        Bytes q = make_query(method, std::move(a), id);
        if (q.size() == size) return q;
      }
    }
  }
  ADD_FAILURE() << "no padding gives " << size;
  return {};
}

// Makes the node send a lookup query to `to`, so that `to` counts as recently asked;
// answered: `to` answered an earlier lookup query from that address.
void ask(Mainline& node, const SocketAddr& to, std::uint64_t now, bool answered = true) {
  // The address has to be in the table before the lookup starts, since the lookup draws the nodes
  // it queries from there. The datagrams are then drained so that a later drain shows only what
  // later calls send.
  node.learn(id_of(0x01, 0x99), to, now, answered);
  node.get(now, PublicKey{}, {});
  (void)drain(node);
}

// Obtains a write token the way a real querier does, through get_peers. A token is tied to the
// sender's address and port, so from must be the same address that later announces or puts.
Bytes token_from(Mainline& node, const SocketAddr& from, std::uint64_t now = kNow) {
  B::Dict a;
  a.insert_or_assign("info_hash", B(kHash));
  auto ans = answer_of(node, now, from, make_query("get_peers", std::move(a), std::nullopt));
  auto t = ans->r().bytes_at("token");
  // The bytes are copied out because the answer they are read from ends with this function.
  return Bytes(t->begin(), t->end());
}

// Every entry in "nodes" is a fixed 26 bytes, so the length alone gives the count.
std::size_t node_count(const Sent& s) { return s.r().bytes_at("nodes")->size() / kNode4Len; }

// ---- Which queries are answered ----

TEST(MainlineAnswer, WhichQueriesGetAnAnswer) {
  // A query that is not answered gets no datagram at all, not even an error. The first two cases
  // mark the line for ping: "a" must be present, but it need not be a dictionary.
  struct Case {
    const char* name;
    Bytes datagram;
    bool answered;
  };
  // One byte short of a node id, to show that a target of the wrong length is refused and not
  // padded or cut.
  const B::Dict target19 = [] {
    B::Dict a;
    a.insert_or_assign("target", B(Bytes(19, 1)));
    return a;
  }();
  const Case cases[] = {
      {"ping with integer a",
       dict({{"a", B(5)}, {"q", B::text("ping")}, {"t", B::text("xy")}, {"y", B::text("q")}})
           .to_vec(),
       true},
      {"ping without a",
       dict({{"q", B::text("ping")}, {"t", B::text("xy")}, {"y", B::text("q")}}).to_vec(), false},
      {"t not a string",
       dict({{"a", B(B::Dict{})}, {"q", B::text("ping")}, {"t", B(1)}, {"y", B::text("q")}})
           .to_vec(),
       false},
      {"find_node with 19-byte target", make_query("find_node", target19), false},
      {"get with 19-byte target", make_query("get", target19), false},
      {"get_peers without info_hash", make_query("get_peers", {}), false},
      {"announce without info_hash", make_query("announce_peer", {}), false},
      {"unknown method", make_query("vote", {}), false},
      {"y is not q", bytes("d1:t2:xx1:y1:ze"), false},
  };
  for (const Case& c : cases) {
    // Each case gets its own node, so no case can depend on what an earlier datagram left behind.
    Mainline node = node_with(3);
    auto ans = answer_of(node, kNow, kAsker, c.datagram);
    EXPECT_EQ(ans.has_value(), c.answered) << c.name;
    if (ans) {
      EXPECT_EQ(ans->y(), "r") << c.name;
      EXPECT_EQ(ans->r().array_at<kIdLen>("id"), node.node_id()) << c.name;
      // "ip" sits at the top level of the message, beside "r", and tells the querier the address
      // its query came from.
      EXPECT_EQ(read_compact_addr(*ans->msg.bytes_at("ip")), kAsker) << c.name;
    }
  }
}

// An empty transaction id is still a string, so the query is answered, unlike the case above where
// "t" is an integer.
TEST(MainlineAnswer, EmptyTransactionIdIsEchoedEmpty) {
  Mainline node = node_with(0);
  auto ans = answer_of(node, kNow, kAsker, make_query("ping", {}, id_of(1), ""));
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->msg.bytes_at("t")->empty());
}

// ---- The answer budget ----

TEST(MainlineAnswer, FindNodeNodesFitThreeOrEightTimesTheQuery) {
  B::Dict a;
  a.insert_or_assign("target", B(id_of(0x50)));
  const Bytes q = sized_query("find_node", a, 100);

  // Eight known nodes are more than the small budget can carry and exactly what the large one
  // should return, so the count shows which budget was applied.
  Mainline node = node_with(8);
  auto plain = answer_of(node, kNow, kAsker, q);
  ASSERT_TRUE(plain);
  EXPECT_EQ(node_count(*plain), 6u);  // budget 300: (300 - 120) / 26
  EXPECT_LE(plain->size, 300u);

  // This raises the factor from 3 to 8: the budget becomes 800 bytes, (800 - 120) / 26 would allow
  // 26 nodes, and the answer stops at its limit of 8.
  ask(node, kAsker, kNow - 600'000'000);  // queried 10 minutes ago
  auto asked = answer_of(node, kNow, kAsker, q);
  EXPECT_EQ(node_count(*asked), 8u);
  // 30 minutes after the query the larger budget has lapsed.
  auto later = answer_of(node, kNow - 600'000'000 + kAskedWindow, kAsker, q);
  // The window excludes its end: at exactly kAskedWindow after the lookup query the factor is 3
  // again.
  EXPECT_EQ(node_count(*later), 6u);
}

TEST(MainlineAnswer, AnswersLeaveOutIpv6Nodes) {
  Mainline node = node_with(2);
  node.learn(id_of(0x60), addr("[2001:db8::9]:5000"), 1);
  node.learn(id_of(0x61), addr("[::ffff:192.0.2.9]:5000"), 1);
  B::Dict a;
  a.insert_or_assign("target", B(id_of(0x60)));
  // A 200-byte query gives a budget of 600, room for 18 nodes, so the count of 3 comes from the
  // address filter and not from the budget. The three are the two initial nodes and the mapped
  // address.
  auto ans = answer_of(node, kNow, kAsker, sized_query("find_node", a, 200));
  EXPECT_EQ(node_count(*ans), 3u);  // the mapped address counts as IPv4
  EXPECT_FALSE(ans->r().get("nodes6"));
}

// The arguments are the compact nodes, the budget and the bytes already used by other fields; 120
// bytes are held back for the rest of the message.
TEST(MainlineAnswer, FitNodes) {
  const Bytes nodes(8 * kNode4Len, 1);
  EXPECT_EQ(fit_nodes(nodes, 300, 0).size(), 6 * kNode4Len);
  EXPECT_EQ(fit_nodes(nodes, 800, 0).size(), 8 * kNode4Len);
  // Budgets below the 120-byte reserve must give nothing. In the next case 300 - 200 is also below
  // it, so the subtraction must not wrap around to a huge allowance.
  EXPECT_EQ(fit_nodes(nodes, 119, 0).size(), 0u);
  EXPECT_EQ(fit_nodes(nodes, 300, 200).size(), 0u);
  // Only whole entries are returned: 30 bytes hold one 26-byte node, and the 4 bytes left over are
  // dropped.
  EXPECT_EQ(fit_nodes(Bytes(30, 1), 800, 0).size(), kNode4Len);
}

// ---- Announced peers ----

B::Dict announce_args(const Bytes& token, std::optional<std::int64_t> port,
                      std::optional<std::int64_t> implied = std::nullopt,
                      const NodeId& hash = kHash) {
  // An empty optional leaves its key out of the dictionary altogether, which is how a test tells a
  // missing port from a port of 0.
  B::Dict a;
  a.insert_or_assign("info_hash", B(hash));
  a.insert_or_assign("token", B(token));
  if (port) a.insert_or_assign("port", B(*port));
  if (implied) a.insert_or_assign("implied_port", B(*implied));
  return a;
}

// All cases share one node and one token. The refused ones run before the good one, so the peer
// list checked at the end would also reveal a refused announcement that had been stored.
TEST(MainlineAnswer, AnnounceChecksTokenAndPort) {
  Mainline node = node_with(0);
  const Bytes token = token_from(node, kAsker);
  SocketAddr other_port = kAsker;
  // Same IP address, next port: the token must be refused here too.
  other_port.port += 1;
  struct Case {
    const char* name;
    SocketAddr from;
    B::Dict args;
    std::optional<std::int64_t> error;  // none: stored
  };
  const Case cases[] = {
      {"port 70000", kAsker, announce_args(token, 70000), 203},
      {"port 0", kAsker, announce_args(token, 0), 203},
      {"no port", kAsker, announce_args(token, std::nullopt), 203},
      {"wrong token", kAsker, announce_args(Bytes(8, 0), 4000), 203},
      {"token from another port", other_port, announce_args(token, 4000), 203},
      {"good", kAsker, announce_args(token, 4000), std::nullopt},
  };
  for (const Case& c : cases) {
    auto ans = answer_of(node, kNow, c.from, make_query("announce_peer", c.args, std::nullopt));
    ASSERT_TRUE(ans) << c.name;
    if (c.error) {
      EXPECT_EQ(ans->y(), "e") << c.name;
      EXPECT_EQ(ans->error_code(), *c.error) << c.name;
      // Port errors carry the same text as token errors, so the message does not tell the querier
      // which check failed.
      EXPECT_EQ(text(*ans->msg.get("e")->as_list()->at(1).as_bytes()), "bad token");
    } else {
      EXPECT_EQ(ans->y(), "r") << c.name;
    }
  }
  SocketAddr stored = kAsker;
  stored.port = 4000;
  // The stored address joins the sender's IP with the "port" argument, 4000, not the port 7000 the
  // query came from.
  EXPECT_EQ(node.peers(kHash), std::vector{stored});

  // implied_port 1 stores the sender's own port, whatever "port" says.
  answer_of(node, kNow, kAsker,
            make_query("announce_peer", announce_args(token, 5, 1), std::nullopt));
  // The same IP with two ports counts as two peers, listed in the order they announced.
  EXPECT_EQ(node.peers(kHash), (std::vector{stored, kAsker}));
}

SocketAddr peer_addr(std::uint32_t i) {
  return SocketAddr::v4({10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                        static_cast<std::uint16_t>(2000 + i));
}

void announce(Mainline& node, std::uint32_t i, std::uint64_t now, const NodeId& hash = kHash) {
  const SocketAddr from = peer_addr(i);
  // The token is fetched from the same address and at the same time as the announcement that
  // follows. That announcement sends port 0, which would be refused by itself, so it succeeds only
  // because implied_port is 1.
  const Bytes token = token_from(node, from, now);
  auto ans = answer_of(node, now, from,
                       make_query("announce_peer", announce_args(token, 0, 1, hash), std::nullopt));
  ASSERT_TRUE(ans);
}

TEST(MainlineAnswer, PeerListKeepsTheNewestSixtyFour) {
  Mainline node = node_with(0);
  // Peers 0 to 64 are one too many for the list. The oldest, peer 0, is pushed out, which leaves
  // peer 1 at the front.
  for (std::uint32_t i = 0; i < 65; ++i) announce(node, i, kNow + i);
  auto peers = node.peers(kHash);
  ASSERT_EQ(peers.size(), kMaxPeersPerHash);
  EXPECT_EQ(peers.front(), peer_addr(1));
  // Announcing again moves a peer to the end.
  announce(node, 5, kNow + 100);
  peers = node.peers(kHash);
  // An unchanged size shows that the peer was moved and not entered a second time, and that nobody
  // was pushed out for it.
  EXPECT_EQ(peers.size(), kMaxPeersPerHash);
  EXPECT_EQ(peers.back(), peer_addr(5));
}

// The announcements are one microsecond apart, so that the expiry check further down can cut the
// list between two neighbouring peers.
TEST(MainlineAnswer, GetPeersValuesAreCappedByBudgetAndAge) {
  Mainline node = node_with(8);
  for (std::uint32_t i = 0; i < 10; ++i) announce(node, i, kNow + i);
  B::Dict a;
  a.insert_or_assign("info_hash", B(kHash));
  const Bytes q = sized_query("get_peers", a, 100);
  auto ans = answer_of(node, kNow + 100, kAsker, q);
  ASSERT_TRUE(ans);
  const auto* values = ans->r().get("values")->as_list();
  // Within the 300-byte budget only two of the ten peers are given, oldest first, which leaves
  // room for nodes in the same answer.
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ(read_compact_addr(*values->at(0).as_bytes()), peer_addr(0));
  EXPECT_EQ(read_compact_addr(*values->at(1).as_bytes()), peer_addr(1));
  EXPECT_EQ(node_count(*ans), 5u);  // (300 - 46 - 120) / 26
  EXPECT_EQ(ans->r().bytes_at("token")->size(), kTokenLen);

  // Recently asked: up to 50 values within the larger budget.
  ask(node, kAsker, kNow);
  ans = answer_of(node, kNow + 100, kAsker, sized_query("get_peers", a, 200));
  EXPECT_EQ(ans->r().get("values")->as_list()->size(), 10u);

  // Peers 1,800 s old are gone; the first four announced at kNow + 0..3 expire.
  ans = answer_of(node, kNow + kPeerLifetime + 3, kAsker, q);
  EXPECT_EQ(read_compact_addr(*ans->r().get("values")->as_list()->at(0).as_bytes()), peer_addr(4));
  EXPECT_EQ(node.peers(kHash).size(), 6u);
}

TEST(MainlineAnswer, InfoHashStoreIsCappedAndReclaimsExpiredLists) {
  Mainline node = node_with(0);
  // One peer under each info hash fills the store with the fewest entries, so the limit met here
  // is the number of hashes and not the length of a list.
  for (std::uint32_t i = 0; i < kMaxInfoHashes; ++i) announce(node, 0, kNow, id_from(i));
  ASSERT_EQ(node.info_hash_count(), kMaxInfoHashes);
  const SocketAddr from = peer_addr(1);
  const Bytes token = token_from(node, from);
  auto a_new = announce_args(token, 0, 1, id_of(0xAB));
  // With the store full, an announcement for a new info hash gets no answer at all. This differs
  // from a bad token or port, which gets error 203.
  EXPECT_FALSE(answer_of(node, kNow, from, make_query("announce_peer", a_new, std::nullopt)));
  EXPECT_TRUE(node.peers(id_of(0xAB)).empty());
  // A stored info hash is still served.
  auto a_old = announce_args(token, 0, 1, id_from(3));
  EXPECT_TRUE(answer_of(node, kNow, from, make_query("announce_peer", a_old, std::nullopt)));
  // Once the lists have expired their info hashes make room for new ones.
  auto ans = answer_of(node, kNow + kPeerLifetime + 1, from,
                       make_query("announce_peer", a_new, std::nullopt));
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->y(), "r");
  EXPECT_EQ(node.peers(id_of(0xAB)), std::vector{from});
  EXPECT_LE(node.info_hash_count(), kMaxInfoHashes);
}

// ---- Stored items ----

B::Dict put_query_args(const Item& item, const Bytes& token, std::optional<std::int64_t> cas = {}) {
  B::Dict a = put_args(item, token);
  if (cas) a.insert_or_assign("cas", B(*cas));
  return a;
}

Sent put_to(Mainline& node, const Item& item, std::optional<std::int64_t> cas = {},
            const SocketAddr& from = kAsker) {
  const Bytes token = token_from(node, from);
  // The token is fetched for the same sender just before the put, so callers test the item rules
  // and not the token check.
  auto ans = answer_of(node, kNow, from, make_query("put", put_query_args(item, token, cas)));
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(ans);
  return *ans;
}

TEST(MainlineAnswer, PutSeqAndCasRules) {
  const auto key = signer(1);
  const Bytes salt = bytes("s");
  // Key and salt are the same for every item, so they all share one target and each put competes
  // with the item stored before it.
  auto item = [&](std::int64_t seq, std::string_view v) {
    return *Item::sign(key, salt, seq, bytes(v));
  };
  Mainline node = node_with(0);
  const NodeId t = target(key.public_key(), salt);
  struct Case {
    const char* name;
    Item put;
    std::optional<std::int64_t> cas;
    std::int64_t error;  // 0: stored
    std::int64_t stored_seq;
  };
  // The order matters, as each row starts from what the rows above stored. "cas mismatch" has a
  // seq of 8, high enough by itself, but names 5 while 7 is stored, so it fails with 301. The next
  // row names 7 and passes.
  const Case cases[] = {
      {"first", item(5, "a"), std::nullopt, 0, 5},
      {"lower seq", item(4, "b"), std::nullopt, 302, 5},
      {"same seq replaces", item(5, "c"), std::nullopt, 0, 5},
      {"higher seq", item(7, "d"), std::nullopt, 0, 7},
      {"cas mismatch", item(8, "e"), 5, 301, 7},
      {"cas matches", item(8, "f"), 7, 0, 8},
  };
  for (const Case& c : cases) {
    const Sent ans = put_to(node, c.put, c.cas);
    if (c.error) {
      ASSERT_EQ(ans.y(), "e") << c.name;
      EXPECT_EQ(ans.error_code(), c.error) << c.name;
    } else {
      EXPECT_EQ(ans.y(), "r") << c.name;
    }
    // Checked after refused puts as well: an error must leave the stored item in place.
    ASSERT_TRUE(node.item(t)) << c.name;
    EXPECT_EQ(node.item(t)->seq, c.stored_seq) << c.name;
  }
  EXPECT_EQ(text(node.item(t)->v), "f");
  EXPECT_EQ(text(*put_to(node, item(1, "g")).msg.get("e")->as_list()->at(1).as_bytes()),
            "sequence number less than current");
}

TEST(MainlineAnswer, BadPutsAreInvalid) {
  const auto key = signer(2);
  const Item good = *Item::sign(key, {}, 1, bytes("value"));
  Mainline node = node_with(0);
  const Bytes token = token_from(node, kAsker);
  SocketAddr other = kAsker;
  other.port += 1;
  Item bad_sig = good;
  // Flips a single bit after signing, so that everything but the signature stays valid.
  bad_sig.sig[0] ^= 1;
  Item long_v = good;
  long_v.v.assign(kMaxValue + 1, 'x');
  B::Dict no_seq = put_args(good, token);
  // Rebuilds the arguments without "seq". The lambda has finished reading the old dictionary
  // before its result is assigned over it.
  no_seq = [&] {
    B::Dict d;
    for (const auto& [k, v] : no_seq) {
      if (text(k) != "seq") d.insert_or_assign(k, v);
    }
    return d;
  }();
  struct Case {
    const char* name;
    SocketAddr from;
    B::Dict args;
  };
  const Case cases[] = {
      {"wrong token", kAsker, put_args(good, Bytes(8, 1))},
      {"token of another port", other, put_args(good, token)},
      {"bad signature", kAsker, put_args(bad_sig, token)},
      {"value over 1000", kAsker, put_args(long_v, token)},
      {"no seq", kAsker, no_seq},
  };
  for (const Case& c : cases) {
    auto ans = answer_of(node, kNow, c.from, make_query("put", c.args));
    ASSERT_TRUE(ans) << c.name;
    ASSERT_EQ(ans->y(), "e") << c.name;
    // All these faults share error 206, including a wrong token, whereas announce_peer answers a
    // wrong token with 203.
    EXPECT_EQ(ans->error_code(), 206) << c.name;
  }
  EXPECT_EQ(node.item_count(), 0u);
}

TEST(MainlineAnswer, GetAnswersTheItemWhenItFitsOrTheQuerierIsKnown) {
  const auto key = signer(3);
  const Item big = *Item::sign(key, {}, 1, Bytes(kMaxValue, 'v'));
  const Item small = *Item::sign(key, bytes("s"), 1, Bytes(10, 'v'));
  B::Dict a;
  a.insert_or_assign("target", B(big.target()));
  B::Dict a_small;
  a_small.insert_or_assign("target", B(small.target()));
  struct Case {
    const char* name;
    const B::Dict* args;
    std::size_t size;
    // Stranger is an address the node has never met. Asked was sent a lookup query and is marked
    // as having answered, AskedOnly was sent one without that mark, and InTable is marked as
    // having answered but was not sent one here.
    enum { Stranger, Asked, AskedOnly, InTable } querier;
    bool item;
  };
  // The two "recently asked" rows show that an address that answered gets the item whatever the
  // budget: the 1,000-byte value cannot fit in 720 bytes. AskedOnly keeps the factor of 3, 158 * 3
  // = 474, so its item is left out.
  const Case cases[] = {
      {"small item fits a stranger's budget", &a_small, 90, Case::Stranger, true},
      {"stranger, budget 270", &a, 90, Case::Stranger, false},
      {"recently asked, budget 1264", &a, 158, Case::Asked, true},
      {"recently asked, budget 720", &a, 90, Case::Asked, true},
      {"asked but never answered, budget 474", &a, 158, Case::AskedOnly, false},
      {"answered from its address", &a, 90, Case::InTable, true},
  };
  for (const Case& c : cases) {
    Mainline node = node_with(4);
    put_to(node, big);
    put_to(node, small);
    const SocketAddr from = testing::net_addr(200);
    if (c.querier == Case::Asked || c.querier == Case::AskedOnly) {
      ask(node, from, kNow, c.querier == Case::Asked);
    }
    if (c.querier == Case::InTable) node.learn(id_of(0x44), from, kNow, true);
    auto ans = answer_of(node, kNow, from, sized_query("get", *c.args, c.size));
    ASSERT_TRUE(ans) << c.name;
    // Leaving out an item does not spoil the rest of the answer: nodes and token are present
    // either way.
    EXPECT_TRUE(ans->r().get("nodes")) << c.name;
    EXPECT_TRUE(ans->r().get("token")) << c.name;
    EXPECT_EQ(ans->r().get("v") != nullptr, c.item) << c.name;
    // The salt is never sent back; a reader has to know it already in order to check the item.
    EXPECT_FALSE(ans->r().get("salt")) << c.name;
  }

  // No number of strangers gets an item over their budget.
  Mainline node = node_with(4);
  put_to(node, big);
  std::size_t served = 0;
  // Fifty ports of one IP address, each a new querier. Every answer must stay within 3 * 90 = 270
  // bytes, so none can hold the value.
  for (std::uint32_t i = 0; i < 50; ++i) {
    auto ans = answer_of(node, kNow + i * 100'000,
                         addr("198.51.100.99:" + std::to_string(1000 + i)), sized_query("get", a, 90));
    EXPECT_LE(ans->size, 270u);
    served += ans->r().get("v") ? 1 : 0;
  }
  EXPECT_EQ(served, 0u);
  // kAsker put the item and so holds no table entry: a query large enough for it
  // gets the item.
  auto got = [&] {
    // 430 * 3 = 1,290 bytes, enough for the 1,000-byte value with its signature and other fields.
    // The size of the query alone earns the item here.
    auto ans = answer_of(node, kNow + 2'000'000, kAsker, sized_query("get", a, 430));
    return item_from_response(ans->r(), key.public_key(), {}, big.target());
  }();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
}

// Bytes this node sends to `to`, and how many of those datagrams carry an item.
struct Traffic {
  std::size_t bytes = 0;
  std::size_t items = 0;
};

Traffic forged_gets(Mainline& node, const SocketAddr& victim, const Bytes& get, int count,
                    std::size_t* forged) {
  Traffic t;
  for (int i = 0; i < count; ++i) {
    // Uses handle and drain so that everything the query sets off is counted, a verification ping
    // included, and not just the answer.
    node.handle(kNow + 5, victim, get);
    *forged += get.size();
    for (const Sent& s : drain(node)) {
      if (s.to != victim) continue;
      t.bytes += s.size;
      // The type is tested first because only a response has an "r" dictionary to look into.
      if (s.y() == "r" && s.r().get("v")) t.items += 1;
    }
  }
  return t;
}

TEST(MainlineAnswer, AnItemOverTheBudgetGoesOnlyToAnAddressThatAnswered) {
  const auto key = signer(5);
  const Item big = *Item::sign(key, {}, 1, Bytes(kMaxValue, 'v'));
  B::Dict a;
  a.insert_or_assign("target", B(big.target()));
  const Bytes get = sized_query("get", a, 86);
  const SocketAddr victim = addr("198.51.100.3:6881");
  const SocketAddr honest = addr("198.51.100.4:6881");

  Mainline node = node_with(4);
  put_to(node, big);
  // One answer lists the victim (and the honest node); the lookup asks both. Only
  // the honest one answers.
  node.get(kNow + 1, PublicKey{}, {});
  const auto asked = drain(node);
  ASSERT_FALSE(asked.empty());
  Bytes listed = compact_node(id_of(0x51), victim);
  const Bytes second = compact_node(id_of(0x52), honest);
  listed.insert(listed.end(), second.begin(), second.end());
  B::Dict r;
  r.insert_or_assign("nodes", B(listed));
  // The reply must come from the address that was asked and repeat its transaction id, or it would
  // not count as the answer to that query. The two addresses it lists become the next ones the
  // lookup asks.
  node.handle(kNow + 2, asked[0].to, make_response(asked[0].tid(), id_from(0), std::move(r)));
  for (const Sent& q : drain(node)) {
    if (q.to == honest) node.handle(kNow + 3, honest, make_response(q.tid(), id_of(0x52)));
  }

  std::size_t forged = 0;
  const Traffic to_victim = forged_gets(node, victim, get, 200, &forged);
  EXPECT_EQ(to_victim.items, 0u);
  // Pings count here too: 200 queries of 86 bytes are 17,200 bytes, so at most 51,600 may go to
  // the victim.
  EXPECT_LE(to_victim.bytes, 3 * forged);
  std::size_t asked_bytes = 0;
  const Traffic to_honest = forged_gets(node, honest, get, 50, &asked_bytes);
  // The same 86-byte query, with a budget of 258 at a factor of 3, brings the item every time,
  // because this address answered a lookup query.
  EXPECT_EQ(to_honest.items, 50u);
}

TEST(MainlineAnswer, ItemStoreIsCapped) {
  Mainline node = node_with(0);
  const auto key = signer(4);
  const Bytes token = token_from(node, kAsker);
  // Runs kMaxItems + 1 times with a different salt each time, hence a different target. The store
  // must stay at its limit and still hold the last item, so a full store gives up an older entry
  // instead of refusing the new one.
  for (std::uint32_t i = 0; i <= kMaxItems; ++i) {
    const Item it = *Item::sign(key, bytes(std::to_string(i)), 1, bytes("v"));
    node.handle(kNow, kAsker, make_query("put", put_args(it, token)));
  }
  EXPECT_EQ(node.item_count(), kMaxItems);
  const Item last = *Item::sign(key, bytes(std::to_string(kMaxItems)), 1, bytes("v"));
  EXPECT_TRUE(node.item(last.target()));
}

// ---- Verification pings ----

TEST(MainlineAnswer, UnknownQueriersArePingedOnceInTenMinutes) {
  Mainline node = node_with(0);
  const NodeId asker_id = id_of(0x31);
  auto queries_sent = [&](std::uint64_t now, const SocketAddr& from, const NodeId& id) {
    node.handle(now, from, make_query("ping", {}, id));
    std::size_t pings = 0;
    auto out = drain(node);
    // An answer has "y" set to "r", so counting "q" separates the verification ping from the
    // answer to the querier's own ping.
    for (const Sent& s : out) pings += s.y() == "q" ? 1 : 0;
    if (pings) {
      EXPECT_EQ(out.front().y(), "q");  // the ping goes out before the answer
      EXPECT_EQ(out.front().method(), "ping");
      EXPECT_EQ(out.front().to, from);
    }
    return pings;
  };
  EXPECT_EQ(queries_sent(kNow, kAsker, asker_id), 1u);
  EXPECT_EQ(queries_sent(kNow + 1000, kAsker, asker_id), 0u);
  // The spacing includes its end: exactly kPingSpacing after the first ping a new one may go out.
  EXPECT_EQ(queries_sent(kNow + kPingSpacing, kAsker, asker_id), 1u);
  EXPECT_EQ(node.asked_count(), 0u);  // pings do not widen the budget

  // Known at another address: never pinged, never moved.
  node.learn(id_of(0x32), testing::net_addr(1), 1);
  // Claiming a known id from another address must not take over its table entry. The entry is at
  // index 0 because kAsker never answered its pings and so was not added.
  EXPECT_EQ(queries_sent(kNow, kAsker, id_of(0x32)), 0u);
  EXPECT_EQ(node.table().at(0).addr, testing::net_addr(1));
  // Known at this address: refreshed.
  EXPECT_EQ(queries_sent(kNow + 5, testing::net_addr(1), id_of(0x32)), 0u);
  EXPECT_EQ(node.table().at(0).seen, kNow + 5);

  // An unanswered ping drops nothing else but times out.
  node.on_timeout(kNow + kPingSpacing + kQueryTimeout);
  EXPECT_EQ(node.pending_count(), 0u);
}

TEST(MainlineAnswer, PingMemoryIsCapped) {
  Mainline node = node_with(0);
  // Every querier has a new address and a new id, so each would need its own entry. The 50 beyond
  // the limit must not make the memory grow.
  for (std::uint32_t i = 0; i < kMaxPingedAt + 50; ++i) {
    node.handle(kNow, peer_addr(i), make_query("ping", {}, id_from(i)));
    (void)drain(node);
  }
  EXPECT_EQ(node.pinged_count(), kMaxPingedAt);
  node.on_timeout(kNow + kQueryTimeout);
  // Ten minutes on, old entries make room again.
  node.handle(kNow + kPingSpacing, kAsker, make_query("ping", {}, id_of(0x55)));
  // The one entry left is kAsker's: all those made at kNow have reached kPingSpacing and are gone.
  EXPECT_EQ(node.pinged_count(), 1u);
}


// ---- Forged sources ----

// Queries whose source is forged to be a victim's address: everything the node
// sends there (answers and its verification ping) stays within 3 times the
// queries, even when the victim is a node this one asked lately.
TEST(MainlineAnswer, EveryAnswerToAForgedSourceStaysWithinThreeTimesTheQuery) {
  const auto key = signer(6);
  const Item big = *Item::sign(key, {}, 1, Bytes(kMaxValue, 'v'));
  const SocketAddr victim = addr("198.51.100.30:6881");
  B::Dict by_hash;
  by_hash.insert_or_assign("info_hash", B(kHash));
  B::Dict by_item;
  by_item.insert_or_assign("target", B(big.target()));
  B::Dict by_node;
  by_node.insert_or_assign("target", B(id_of(0x50)));
  // The wrong tokens have the length of an issued one, so the refusal cannot come from the length
  // alone.
  B::Dict announce_bad = announce_args(Bytes(kTokenLen, 0), 7000, 0);
  B::Dict put_bad = put_args(big, Bytes(kTokenLen, 0));
  struct Case {
    const char* name;
    Bytes query;
  };
  const Case cases[] = {
      {"ping", make_query("ping", {})},
      {"find_node", make_query("find_node", by_node)},
      {"get_peers with 10 peers stored", make_query("get_peers", by_hash)},
      {"get of a stored 1,000-byte item", make_query("get", by_item)},
      {"announce_peer with a wrong token", make_query("announce_peer", announce_bad)},
      {"put with a wrong token", make_query("put", put_bad)},
  };
  for (const bool asked : {false, true}) {
    for (const Case& c : cases) {
      Mainline node = node_with(8);
      put_to(node, big);
      for (std::uint32_t i = 0; i < 10; ++i) announce(node, i, kNow);
      // Marks the victim as asked but not as having answered, the state in which the larger budget
      // must not apply.
      if (asked) ask(node, victim, kNow, false);
      std::size_t sent = 0;
      std::size_t got = 0;
      for (std::uint64_t i = 0; i < 100; ++i) {
        // The 100 queries are 10 ms apart and span about a second, far less than kPingSpacing, so
        // the cost of a verification ping is spread over all of them.
        node.handle(kNow + 1'000 + i * 10'000, victim, c.query);
        sent += c.query.size();
        for (const Sent& s : drain(node)) {
          if (s.to != victim) continue;
          got += s.size;
          // Each answer must keep the bound by itself. A ping is left out here and counts only
          // towards the total below.
          if (s.y() != "q") EXPECT_LE(s.size, 3 * c.query.size()) << c.name << " asked " << asked;
        }
      }
      EXPECT_LE(got, 3 * sent) << c.name << " asked " << asked;
    }
  }
}

// The victim answers the verification ping a forged query caused: that makes it
// known, not trusted, so the next forged query is held to the same bound.
TEST(MainlineAnswer, AForgedQueryDoesNotRaiseTheBudget) {
  const auto key = signer(7);
  const Item big = *Item::sign(key, {}, 1, Bytes(kMaxValue, 'v'));
  const SocketAddr victim = addr("198.51.100.31:6881");
  Mainline node = node_with(8);
  put_to(node, big);
  ask(node, victim, kNow, false);
  B::Dict a;
  a.insert_or_assign("target", B(big.target()));
  // The sender id is given explicitly so that the reply to the verification ping can carry the
  // same one.
  const Bytes get = make_query("get", a, id_of(0x31, 0x31));

  node.handle(kNow + 1, victim, get);
  bool pinged = false;
  for (const Sent& s : drain(node)) {
    if (s.to != victim || s.method() != "ping") continue;
    pinged = true;
    // The reply is valid in transaction id, address and node id, so the node accepts the victim as
    // reachable. An answer to a ping that the query itself set off is still not an answer to a
    // lookup query, and only the latter releases an item over the budget.
    node.handle(kNow + 2, victim, make_response(s.tid(), id_of(0x31, 0x31)));
  }
  ASSERT_TRUE(pinged);
  auto again = answer_of(node, kNow + 3, victim, get);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->r().get("v"));
  EXPECT_LE(again->size, 3 * get.size());
}

}  // namespace
}  // namespace wxr::mainline
