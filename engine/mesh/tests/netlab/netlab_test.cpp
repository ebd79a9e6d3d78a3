// Mesh nodes on the multi-host test network, one node and one runtime per host
// namespace, listening on the mesh port of each host's own address.
#include "mesh/testing/netlab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "base/hex.h"
#include "mesh/testing/driver_proc.h"
#include "mesh/tests/node_fixture.h"

namespace wxr::mesh {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Netlab;
using testing::Recorder;

constexpr std::uint16_t kPort = 47'900;

crypto::Identity identity(std::size_t i) {
  ByteArray<32> s{};
  s[0] = static_cast<std::uint8_t>(i + 1);
  s[1] = 0x5a;
  return crypto::Identity::from_seed(Secret<32>(s));
}

ScopeKey key_of(std::uint8_t kind, std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return {kind, Secret<32>(k)};
}

const Id16 kRoom{0x52, 0x4f, 0x4f, 0x4d};

// A netlab with a started node on every host, every node holding the room scope.
class Lab {
 public:
  static std::unique_ptr<Lab> make(std::size_t hosts, std::string& why_not,
                                   RouterConfig config = {}) {
    auto net = Netlab::make(hosts, why_not);
    if (!net) return nullptr;
    std::unique_ptr<Lab> lab(new Lab(std::move(net)));
    for (std::size_t i = 0; i < hosts; ++i) {
      lab->recs_.push_back(std::make_unique<Recorder>());
      auto node =
          lab->rt(i).block_on(MeshNode::start(kPort, config, lab->recs_.back()->handler(), {}, {}));
      if (!node || !*node) {
        why_not = "node " + std::to_string(i) + " did not start";
        return nullptr;
      }
      lab->nodes_.push_back(std::move(**node));
      lab->ids_.push_back(identity(i));
      lab->scopes(i, {});
    }
    return lab;
  }
  ~Lab() {
    for (auto& n : nodes_) n.stop();
    nodes_.clear();
  }

  MeshNode& node(std::size_t i) { return nodes_[i]; }
  Recorder& rec(std::size_t i) { return *recs_[i]; }
  runtime::Runtime& rt(std::size_t i) { return net_->runtime(i); }
  Netlab& net() { return *net_; }
  const crypto::Identity& id(std::size_t i) const { return ids_[i]; }

  // The room scope, plus the contact scopes given (peer host, key fill).
  void scopes(std::size_t i, const std::vector<std::pair<std::size_t, std::uint8_t>>& contacts) {
    std::vector<ScopeEntry> v;
    for (auto [peer, fill] : contacts) {
      v.push_back({Scope::Contact{ids_[peer].public_key()}, key_of(1, fill)});
    }
    v.push_back({Scope::Conversation{kRoom}, key_of(2, 0x99)});
    nodes_[i].with([&](Router& r) { r.set_scopes(std::move(v), ids_[i].public_key(), now_ms()); });
  }
  // i dials j's mesh port; the link id, 0 on failure.
  std::uint64_t link(std::size_t i, std::size_t j) {
    auto r = rt(i).block_on(nodes_[i].connect(Netlab::addr(j, kPort), "ip"));
    return r && *r ? **r : 0;
  }
  Id16 send(std::size_t i, const Scope& scope, Bytes body) {
    return *nodes_[i].with([&](Router& r) {
      return r.send(scope, body, &ids_[i], ids_[i].public_key(), now_ms(), 3600);
    });
  }
  std::vector<Event::Message> messages(std::size_t i) const {
    return recs_[i]->of<Event::Message>();
  }
  bool got(std::size_t i, const Id16& id) const {
    return std::ranges::any_of(messages(i), [&](const auto& m) { return m.id == id; });
  }
  // The copies left of a held bundle, 0 when not held.
  std::uint16_t held_copies(std::size_t i, const Id16& id) {
    return nodes_[i].with([&](Router& r) -> std::uint16_t {
      for (const auto& [cid, h] : r.held()) {
        if (h.bundle.id == id) return h.bundle.copies;
      }
      return 0;
    });
  }

 private:
  explicit Lab(std::unique_ptr<Netlab> net) : net_(std::move(net)) {}
  std::unique_ptr<Netlab> net_;
  std::vector<std::unique_ptr<Recorder>> recs_;
  std::vector<crypto::Identity> ids_;
  std::vector<MeshNode> nodes_;
};

#define MAKE_LAB(var, hosts, ...)                                         \
  std::string why_not;                                                    \
  auto var = Lab::make(hosts, why_not __VA_OPT__(, ) __VA_ARGS__);        \
  if (!var && why_not.starts_with("needs root")) GTEST_SKIP() << why_not; \
  if (!var && why_not.starts_with("no ")) GTEST_SKIP() << why_not;        \
  ASSERT_TRUE(var) << why_not

// Ten hosts in a line: a room bundle from the first reaches the last with 9 hops,
// and every host once.
TEST(MeshNetlab, LineOfTenDeliversWithNineHops) {
  MAKE_LAB(lab, 10);
  for (std::size_t i = 0; i + 1 < 10; ++i) ASSERT_NE(lab->link(i, i + 1), 0u) << i;
  const Id16 id = lab->send(0, Scope::Conversation{kRoom}, Bytes{'l', 'i', 'n', 'e'});
  ASSERT_TRUE(eventually([&] { return lab->got(9, id); }, 60s));
  for (std::size_t i = 1; i < 10; ++i) {
    ASSERT_TRUE(eventually([&] { return lab->got(i, id); })) << i;
    const auto m = lab->messages(i);
    ASSERT_EQ(m.size(), 1u) << i;
    EXPECT_EQ(m[0].hops, i) << i;
  }
}

// Twenty hosts whose links come and go at random: every bundle reaches every host
// exactly once.
TEST(MeshNetlab, ChurningLinksDeliverEveryBundleOnce) {
  constexpr std::size_t kHosts = 20;
  MAKE_LAB(lab, kHosts);
  std::mt19937 rng(4711);
  auto pick = [&] { return static_cast<std::size_t>(rng() % kHosts); };
  std::map<Id16, std::size_t> sent;  // bundle -> sender
  for (int round = 0; round < 30; ++round) {
    for (int k = 0; k < 4; ++k) {
      const std::size_t a = pick(), b = pick();
      if (a != b) lab->link(a, b);
    }
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = pick();
      const auto links = lab->node(a).links();
      if (!links.empty()) lab->node(a).drop_link(links[rng() % links.size()].id);
    }
    const std::size_t from = pick();
    sent[lab->send(from, Scope::Conversation{kRoom}, Bytes{static_cast<std::uint8_t>(round)})] =
        from;
    std::this_thread::sleep_for(20ms);
  }
  // At the end a line joins everyone, so that every bundle can arrive.
  for (std::size_t i = 0; i + 1 < kHosts; ++i) ASSERT_NE(lab->link(i, i + 1), 0u);
  for (std::size_t i = 0; i < kHosts; ++i) {
    const std::size_t want = std::ranges::count_if(sent, [&](auto& s) { return s.second != i; });
    ASSERT_TRUE(eventually([&] { return lab->messages(i).size() >= want; }, 60s))
        << i << ": " << lab->messages(i).size() << " of " << want;
    std::set<Id16> ids;
    for (const auto& m : lab->messages(i)) {
      EXPECT_TRUE(ids.insert(m.id).second) << "duplicate at " << i;
      EXPECT_TRUE(sent.contains(m.id));
      EXPECT_NE(sent[m.id], i);
    }
  }
}

// A chain whose links are never all up at once (H0-H1, then H1-H2 once that one is
// cut, and so on) carries a room bundle to H5 and a one-to-one bundle to H4, its
// spray copies halving on the way (4, 2, 1 left with the carriers); the receipt
// reaches H0 once the chain is walked back.
TEST(MeshNetlab, IntermittentChainCarriesAndReceiptComesBack) {
  MAKE_LAB(lab, 6);
  lab->scopes(0, {{4, 0x44}});
  lab->scopes(4, {{0, 0x44}});
  const Id16 room = lab->send(0, Scope::Conversation{kRoom}, Bytes{'r'});
  const Id16 direct = lab->send(0, Scope::Contact{lab->id(4).public_key()}, Bytes{'d'});
  EXPECT_EQ(lab->held_copies(0, direct), 8);
  const std::uint16_t carried[] = {0, 4, 2, 1};
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    const std::uint64_t l = lab->link(k, k + 1);
    ASSERT_NE(l, 0u);
    ASSERT_TRUE(eventually([&] { return lab->got(k + 1, room); }, 60s));
    if (k + 1 < 4) {
      ASSERT_TRUE(eventually([&] { return lab->held_copies(k + 1, direct) != 0; }, 60s));
      EXPECT_EQ(lab->held_copies(k + 1, direct), carried[k + 1]);
    } else if (k + 1 == 4) {
      ASSERT_TRUE(eventually([&] { return lab->got(4, direct); }, 60s));
    }
    lab->node(k).drop_link(l);
    ASSERT_TRUE(eventually([&] { return lab->node(k + 1).links().empty(); }));
  }
  EXPECT_TRUE(lab->rec(0).of<Event::Receipt>().empty());
  // Back along the chain: each carrier learns of the receipt and drops its copy.
  for (std::size_t k = 4; k > 0; --k) {
    SCOPED_TRACE(k);
    const std::uint64_t l = lab->link(k, k - 1);
    ASSERT_NE(l, 0u);
    if (k - 1 > 0) {
      ASSERT_TRUE(eventually([&] { return lab->held_copies(k - 1, direct) == 0; }, 60s));
    } else {
      ASSERT_TRUE(eventually([&] { return !lab->rec(0).of<Event::Receipt>().empty(); }, 60s));
    }
    lab->node(k).drop_link(l);
    ASSERT_TRUE(eventually([&] { return lab->node(k - 1).links().empty(); }));
  }
  const auto receipts = lab->rec(0).of<Event::Receipt>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].id, direct);
}

// Fifty hosts on one bridge: the 32-link limit of a crowded host, the 4-per-address
// limit against one host's many connections, and a room bundle reaching everyone.
TEST(MeshNetlab, FiftyHostsStayWithinLimits) {
  constexpr std::size_t kHosts = 50;
  RouterConfig far;
  far.max_hops = Router::kMaxHopLimit;  // the line below is long
  MAKE_LAB(lab, kHosts, far);
  // Host 1 opens six connections of its own to host 2: four are taken.
  std::vector<testing::BarePeer> bare;
  std::size_t admitted = 0;
  lab->net().in(1, [&] {
    for (int k = 0; k < 6; ++k) {
      bare.emplace_back(Netlab::addr(2, kPort));
      admitted += bare.back().admitted(10s);
    }
  });
  EXPECT_EQ(admitted, 4u);
  bare.clear();
  ASSERT_TRUE(eventually([&] { return lab->node(2).links().empty(); }));

  // Everyone dials host 0: it keeps 32 links; the refused dialers lose theirs.
  for (std::size_t i = 1; i < kHosts; ++i) ASSERT_NE(lab->link(i, 0), 0u) << i;
  ASSERT_TRUE(eventually([&] {
    std::size_t kept = 0;
    for (std::size_t i = 1; i < kHosts; ++i) kept += lab->node(i).links().size();
    return kept == MeshNode::kMaxLinks;
  }));
  EXPECT_EQ(lab->node(0).links().size(), MeshNode::kMaxLinks);

  // A line through everyone: host 0's outgoing link is not limited.
  for (std::size_t i = 0; i + 1 < kHosts; ++i) lab->link(i, i + 1);
  const Id16 id = lab->send(kHosts - 1, Scope::Conversation{kRoom}, Bytes{'5', '0'});
  for (std::size_t i = 0; i + 1 < kHosts; ++i) {
    ASSERT_TRUE(eventually([&] { return lab->got(i, id); }, 60s)) << i;
  }
  for (std::size_t i = 0; i < kHosts; ++i) {
    std::map<ByteArray<16>, std::size_t> per_ip;
    std::size_t inbound = 0;
    for (const auto& l : lab->node(i).links()) {
      if (l.addr.port != kPort) ++inbound;
      ++per_ip[l.addr.unmapped().ip];
    }
    EXPECT_LE(inbound, MeshNode::kMaxLinks) << i;
    for (const auto& [ip, n] : per_ip) EXPECT_LE(n, MeshNode::kMaxPerIp) << i;
  }
}

// A partition is silence: a dial across it times out, and after healing it links.
TEST(MeshNetlab, PartitionBlocksDials) {
  MAKE_LAB(lab, 2);
  ASSERT_TRUE(lab->net().cut(0, 1));
  auto r = lab->rt(0).block_on(lab->node(0).connect(Netlab::addr(1, kPort), "ip")).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timeout");
  ASSERT_TRUE(lab->net().heal(0, 1));
  EXPECT_EQ(lab->link(0, 1), 1u);
}

// One driver process per host: commands in, events out as JSON lines. A room
// bundle crosses two hops, a one-to-one bundle's receipt comes back, and a bad
// command gets an error and changes nothing.
TEST(MeshNetlab, DriverProcessesOnThreeHosts) {
  std::string why_not;
  auto net = Netlab::make(3, why_not);
  if (!net && (why_not.starts_with("needs root") || why_not.starts_with("no "))) {
    GTEST_SKIP() << why_not;
  }
  ASSERT_TRUE(net) << why_not;
  using Json = testing::DriverProc::Json;
  std::vector<std::unique_ptr<testing::DriverProc>> d;
  for (std::size_t i = 0; i < 3; ++i) {
    d.push_back(testing::DriverProc::spawn(
        net->ns(i), WXR_MESH_DRIVER, {"--port", std::to_string(kPort), "--max-seconds", "120"}));
    ASSERT_TRUE(d.back()) << i;
    EXPECT_EQ(d.back()->port(), kPort);
  }
  const std::string room = hex_lower(kRoom), room_key(64, '9'), pair_key(64, '4');
  std::vector<std::string> own;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string seed = std::string(62, '0') + "0" + std::to_string(i + 1);
    auto r = d[i]->call({{"cmd", "scopes"},
                         {"seed", seed},
                         {"scopes", Json::array({{{"room", room}, {"key", room_key}}})}});
    ASSERT_TRUE(r);
    own.push_back((*r)["own"].get<std::string>());
  }
  for (std::size_t i : {0, 2}) {
    const std::string seed = std::string(62, '0') + "0" + std::to_string(i + 1);
    ASSERT_TRUE(
        d[i]->call({{"cmd", "scopes"},
                    {"seed", seed},
                    {"scopes", Json::array({{{"room", room}, {"key", room_key}},
                                            {{"contact", own[2 - i]}, {"key", pair_key}}})}}));
  }
  std::string error;
  EXPECT_FALSE(d[0]->call({{"cmd", "connect"}, {"addr", "not an address"}}, &error));
  EXPECT_EQ(error, "addr");
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = d[i]->call({{"cmd", "connect"}, {"addr", Netlab::addr(i + 1, kPort).to_string()}});
    ASSERT_TRUE(r) << i;
    EXPECT_EQ((*r)["link"], i + 1);  // host 1 already holds the link host 0 opened
  }
  auto links = d[1]->call({{"cmd", "links"}});
  ASSERT_TRUE(links);
  EXPECT_EQ((*links)["links"].size(), 2u);

  auto sent = d[0]->call({{"cmd", "send"}, {"room", room}, {"body", "6869"}});
  ASSERT_TRUE(sent);
  auto direct = d[0]->call({{"cmd", "send"}, {"contact", own[2]}, {"body", "6464"}});
  ASSERT_TRUE(direct);
  const auto has = [](const std::deque<Json>& evs, const char* kind, const Json& id) {
    return std::ranges::find_if(
               evs, [&](const Json& e) { return e["kind"] == kind && e["id"] == id; }) != evs.end();
  };
  EXPECT_TRUE(eventually([&] { return has(d[2]->events(), "message", (*sent)["bundle"]); }));
  EXPECT_TRUE(eventually([&] { return has(d[2]->events(), "message", (*direct)["bundle"]); }));
  EXPECT_TRUE(eventually([&] { return has(d[0]->events(), "receipt", (*direct)["bundle"]); }));
  for (const Json& e : d[2]->events()) {
    if (e["id"] == (*sent)["bundle"]) {
      EXPECT_EQ(e["hops"], 2);
    }
  }
  d.clear();  // the drivers end before their namespaces go
}

// With a delay, frames between two hosts pass two wirefilters: a dial takes at
// least one round trip of four delays, and the link still carries bundles.
TEST(MeshNetlab, WirefilterDelaysEveryHop) {
  std::string why_not;
  auto net = Netlab::make(2, why_not, Netlab::Options{.delay_ms = 25});
  if (!net && (why_not.starts_with("needs root") || why_not.starts_with("no "))) {
    GTEST_SKIP() << why_not;
  }
  ASSERT_TRUE(net) << why_not;
  Recorder rec;
  auto a = net->runtime(0).block_on(MeshNode::start(kPort, {}, {}, {}, {})).value().value();
  auto b =
      net->runtime(1).block_on(MeshNode::start(kPort, {}, rec.handler(), {}, {})).value().value();
  std::vector<ScopeEntry> sa, sb;
  sa.push_back({Scope::Conversation{kRoom}, key_of(2, 0x99)});
  sb.push_back({Scope::Conversation{kRoom}, key_of(2, 0x99)});
  const auto ia = identity(0), ib = identity(1);
  a.with([&](Router& r) { r.set_scopes(std::move(sa), ia.public_key(), now_ms()); });
  b.with([&](Router& r) { r.set_scopes(std::move(sb), ib.public_key(), now_ms()); });
  const auto t0 = std::chrono::steady_clock::now();
  auto l = net->runtime(0).block_on(a.connect(Netlab::addr(1, kPort), "ip")).value();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_TRUE(l) << l.error().text();
  const auto id = a.with([&](Router& r) {
    return r.send(Scope::Conversation{kRoom}, Bytes{'w'}, &ia, ia.public_key(), now_ms(), 60);
  });
  ASSERT_TRUE(id);
  EXPECT_TRUE(eventually([&] { return !rec.of<Event::Message>().empty(); }));
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace wxr::mesh
