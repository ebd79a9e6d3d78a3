#include "mesh/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "mesh/testing/mesh_pipes.h"

namespace wxr::mesh {
namespace {

using testing::MeshPipes;

ScopeKey key_of(std::uint8_t kind, std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return {kind, Secret<32>(k)};
}

crypto::Identity identity(std::uint8_t fill) {
  ByteArray<32> s;
  s.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(s));
}

// Three devices: A and B are contacts sharing a one-to-one key, and share a group;
// C is a stranger that only carries.
struct Cast {
  crypto::Identity a = identity(1), b = identity(2), c = identity(3);
  Id16 group{9};
  ScopeKey pair = key_of(1, 0x11);
  ScopeKey group_key = key_of(2, 0x22);
  ScopeKey stranger = key_of(1, 0x33);  // nobody here holds it

  std::vector<ScopeEntry> scopes_of(const crypto::Identity& me) const {
    std::vector<ScopeEntry> out;
    const auto& other = &me == &a ? b : a;
    out.push_back({Scope::Contact{other.public_key()}, pair.clone()});
    out.push_back({Scope::Conversation{group}, group_key.clone()});
    return out;
  }
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A bundle of a scope nobody here holds, as the frame that carries it.
Frame foreign(const ScopeKey& key, std::uint64_t created, std::uint32_t ttl = 3600,
              std::uint16_t copies = 8, std::uint8_t hop_limit = 12, std::size_t size = 0) {
  const auto who = identity(7);
  auto b = Bundle::create(key, who.public_key(), &who, Bytes(size, 0x61), created, ttl, hop_limit,
                          copies);
  return Frame::Bundle{b->encode()};
}

Bundle bundle_of(const Frame& f) { return *Bundle::decode(f.as<Frame::Bundle>().bytes); }

std::vector<std::pair<std::uint64_t, Frame>> drain(Router& r) {
  std::vector<std::pair<std::uint64_t, Frame>> out;
  for (auto& q = r.outbox(); !q.empty(); q.pop_front()) out.push_back(std::move(q.front()));
  return out;
}

std::vector<Event> events(Router& r) {
  std::vector<Event> out;
  for (auto& q = r.events(); !q.empty(); q.pop_front()) out.push_back(std::move(q.front()));
  return out;
}

template <class T>
std::vector<T> only(const std::vector<std::pair<std::uint64_t, Frame>>& out, std::uint64_t link) {
  std::vector<T> v;
  for (const auto& [l, f] : out) {
    if (l == link && f.template is<T>()) v.push_back(f.template as<T>());
  }
  return v;
}

template <class T>
std::vector<T> only(const std::vector<Event>& evs) {
  std::vector<T> v;
  for (const auto& e : evs) {
    if (e.template is<T>()) v.push_back(e.template as<T>());
  }
  return v;
}

// One router and hand-made peers: links get a Hello listing `tags` so that offers
// flow, and silence is reset at the fixture's time.
struct One {
  std::uint64_t now = now_ms();
  Cast cast;
  Router r;
  explicit One(RouterConfig config = {}) : r(config) {}
  void link(std::uint64_t id, std::vector<Id16> tags = {}) {
    r.link_up(id);
    Frame::Hello h;
    h.tags = std::move(tags);
    r.on_frame(id, h, now);
    drain(r);
  }
  Id16 tag(const ScopeKey& k) const { return k.tag_for_day(now / kDayMs); }
};

TEST(MeshRouter, RelayThroughACarrier) {
  Cast cast;
  MeshPipes net(now_ms());
  const std::size_t a = net.add(), b = net.add(), c = net.add();
  net.r(a).set_scopes(cast.scopes_of(cast.a), cast.a.public_key(), net.now);
  net.r(b).set_scopes(cast.scopes_of(cast.b), cast.b.public_key(), net.now);
  net.connect(a, c);
  net.connect(c, b);
  net.pump();
  const auto id = net.r(a).send(Scope::Contact{cast.b.public_key()}, text("hi"), nullptr,
                                cast.a.public_key(), net.now, 3600);
  ASSERT_TRUE(id);
  net.pump();

  const auto got = only<Event::Message>(net.take_events(b));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, text("hi"));
  EXPECT_EQ(got[0].id, *id);
  EXPECT_EQ(got[0].from, cast.a.public_key());
  EXPECT_EQ(got[0].scope, Scope(Scope::Contact{cast.a.public_key()}));
  EXPECT_EQ(got[0].kind, 1);
  EXPECT_EQ(got[0].hops, 2);
  const auto receipts = only<Event::Receipt>(net.take_events(a));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].id, *id);
  EXPECT_TRUE(net.r(a).held().empty());
  EXPECT_TRUE(net.r(c).held().empty());
  EXPECT_TRUE(net.r(c).receipts().contains(*id));
  EXPECT_TRUE(net.r(b).receipts().at(*id).own);
  EXPECT_EQ(net.r(c).stats().carried, 1u);
  EXPECT_EQ(net.r(b).stats().delivered, 1u);
  EXPECT_EQ(net.refused, 0u);
}

TEST(MeshRouter, OffersWaitForTheHello) {
  One t;
  t.r.link_up(1);
  drain(t.r);
  t.r.on_frame(5, foreign(t.cast.stranger, t.now), t.now);  // from a link we do not hold
  EXPECT_EQ(t.r.held().size(), 1u);
  EXPECT_TRUE(only<Frame::Bundle>(drain(t.r), 1).empty());
  t.r.on_frame(1, Frame::Hello{}, t.now);
  EXPECT_EQ(only<Frame::Bundle>(drain(t.r), 1).size(), 1u);
  // A Hello that lists the bundle gets nothing offered again.
  t.r.link_up(2);
  drain(t.r);
  Frame::Hello has;
  has.have.push_back(t.r.held().begin()->first);
  t.r.on_frame(2, has, t.now);
  EXPECT_TRUE(only<Frame::Bundle>(drain(t.r), 2).empty());
}

TEST(MeshRouter, PeerHasStaysBounded) {
  One t;
  t.link(1);
  const Frame known = foreign(t.cast.stranger, t.now);
  t.r.on_frame(1, known, t.now);
  std::uint32_t n = 0;
  for (int round = 0; round < 50; ++round) {
    Frame::Hello h;
    for (int i = 0; i < 1024; ++i, ++n) {
      Id16 id{};
      std::memcpy(id.data(), &n, sizeof n);
      h.have.push_back(id);
    }
    t.r.on_frame(1, h, t.now + round);
    t.r.tick(t.now + round);
    EXPECT_LE(t.r.links().at(1).peer_has.size(), 2u * 1024 + 1) << round;
  }
  EXPECT_TRUE(t.r.links().at(1).peer_has.contains(cid(bundle_of(known))));
}

TEST(MeshRouter, SprayCopies) {
  {
    One t;
    t.link(1);
    t.r.on_frame(9, foreign(t.cast.stranger, t.now, 3600, 5), t.now);
    const auto sent = only<Frame::Bundle>(drain(t.r), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bundle_of(sent[0]).copies, 2);
    EXPECT_EQ(bundle_of(sent[0]).hops, 1);
    EXPECT_EQ(t.r.held().begin()->second.bundle.copies, 3);
  }
  {
    One t;
    t.link(1);
    t.link(2, {t.tag(t.cast.stranger)});  // a recipient
    t.r.on_frame(9, foreign(t.cast.stranger, t.now, 3600, 1), t.now);
    const auto out = drain(t.r);
    EXPECT_TRUE(only<Frame::Bundle>(out, 1).empty());
    const auto to_dest = only<Frame::Bundle>(out, 2);
    ASSERT_EQ(to_dest.size(), 1u);
    EXPECT_EQ(bundle_of(to_dest[0]).copies, 1);
    EXPECT_EQ(t.r.held().begin()->second.bundle.copies, 1);
  }
  for (std::uint16_t config : {8, 0}) {
    RouterConfig c;
    c.copies = config;
    One t(c);
    t.r.on_frame(9, foreign(t.cast.stranger, t.now, 3600, 100), t.now);
    ASSERT_EQ(t.r.held().size(), 1u);
    EXPECT_EQ(t.r.held().begin()->second.bundle.copies, config == 0 ? 1 : 8);
  }
}

TEST(MeshRouter, TimeAndHopRules) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    std::string name;
    std::int64_t created;  // relative to now
    std::uint32_t ttl;
    std::uint8_t hop_limit;
    int advances;
    bool duplicate;
    bool received;  // counted in rx_bundles
  };
  const std::vector<Case> cases = {
      {"ttl 604,800 s", 0, 604'800, 12, 0, false, true},
      {"ttl 604,801 s", 0, 604'801, 12, 0, true, true},
      {"a day ahead", kDay, 60, 12, 0, false, true},
      {"a day and 1 ms ahead", kDay + 1, 60, 12, 0, true, true},
      {"expiry equal to now", -60'000, 60, 12, 0, true, true},
      {"hops equal to the limit", 0, 60, 3, 3, false, false},
      {"hop limit 33", 0, 60, 33, 0, false, false},
      {"hop limit 32", 0, 60, 32, 0, false, true},
  };
  for (const Case& c : cases) {
    One t;
    Bundle b = bundle_of(foreign(t.cast.stranger, t.now + c.created, c.ttl, 8, c.hop_limit));
    for (int i = 0; i < c.advances; ++i) b.hop_cursor = hop_tag(b.hop_cursor);
    t.r.on_frame(1, Frame::Bundle{b.encode()}, t.now);
    EXPECT_EQ(t.r.stats().duplicates, c.duplicate ? 1u : 0u) << c.name;
    EXPECT_EQ(t.r.stats().rx_bundles, c.received ? 1u : 0u) << c.name;
    EXPECT_EQ(t.r.held().size(), !c.duplicate && c.received ? 1u : 0u) << c.name;
    EXPECT_EQ(t.r.seen().size(), !c.duplicate && c.received ? 1u : 0u) << c.name;
  }
}

TEST(MeshRouter, ReceiptRateLimitPerLink) {
  One t;
  t.link(1);
  auto receipt = [](std::uint32_t n) {
    Frame::Receipt r;
    r.id[0] = static_cast<std::uint8_t>(n >> 8);
    r.id[1] = static_cast<std::uint8_t>(n);
    r.id[2] = static_cast<std::uint8_t>(n >> 16);
    return r;
  };
  for (std::uint32_t i = 0; i < 2048; ++i) t.r.on_frame(1, receipt(i), t.now + i);
  EXPECT_EQ(t.r.stats().receipts_refused, 0u);
  t.r.on_frame(1, receipt(5000), t.now + 59'999);
  EXPECT_EQ(t.r.stats().receipts_refused, 1u);
  EXPECT_FALSE(t.r.pending_receipts().contains(receipt(5000).id));
  t.r.on_frame(1, receipt(5001), t.now + 60'000);  // a new window
  EXPECT_EQ(t.r.stats().receipts_refused, 1u);
  EXPECT_TRUE(t.r.pending_receipts().contains(receipt(5001).id));
}

TEST(MeshRouter, PendingReceipts) {
  One t;
  t.link(1);
  t.link(2);
  auto id_of = [](std::uint32_t n) {
    Id16 id{};
    id[0] = static_cast<std::uint8_t>(n >> 8);
    id[1] = static_cast<std::uint8_t>(n);
    return id;
  };
  t.r.on_frame(1, Frame::Receipt{id_of(0), {}}, t.now);
  EXPECT_TRUE(drain(t.r).empty()) << "a receipt for a bundle we do not hold is not passed on";
  t.r.tick(t.now + 3'599'999);
  EXPECT_TRUE(t.r.pending_receipts().contains(id_of(0)));
  t.r.tick(t.now + 3'600'000);
  EXPECT_TRUE(t.r.pending_receipts().empty());

  for (std::uint32_t i = 1; i <= 1024; ++i)
    t.r.on_frame(9, Frame::Receipt{id_of(i), {}}, t.now + i);
  EXPECT_EQ(t.r.pending_receipts().size(), 1024u);
  t.r.on_frame(9, Frame::Receipt{id_of(1025), {}}, t.now + 1025);
  EXPECT_EQ(t.r.pending_receipts().size(), 1024u);
  EXPECT_FALSE(t.r.pending_receipts().contains(id_of(1)));
  EXPECT_TRUE(t.r.pending_receipts().contains(id_of(2)));
  EXPECT_TRUE(t.r.pending_receipts().contains(id_of(1025)));

  // A pending receipt that matches a later arrival clears it.
  Frame f = foreign(t.cast.stranger, t.now);
  const Bundle b = bundle_of(f);
  t.r.on_frame(9, Frame::Receipt{b.id, t.cast.stranger.ack_secret(b.id)}, t.now);
  t.r.on_frame(9, f, t.now);
  EXPECT_TRUE(t.r.held().empty());
  EXPECT_TRUE(t.r.receipts().empty());  // no bundle held: filed as pending again
}

TEST(MeshRouter, ReceiptTableGivesUpPassedOnReceiptsFirst) {
  One t;
  t.r.set_scopes(t.cast.scopes_of(t.cast.b), t.cast.b.public_key(), t.now);
  // Our own receipt, with the earliest expiry of all.
  auto mine =
      Bundle::create(t.cast.pair, t.cast.a.public_key(), nullptr, text("x"), t.now, 60, 12, 8);
  t.r.on_frame(9, Frame::Bundle{mine->encode()}, t.now);
  ASSERT_TRUE(t.r.receipts().at(mine->id).own);
  auto carry_and_clear = [&](std::uint64_t at) {
    const Bundle b = bundle_of(foreign(t.cast.stranger, at, 604'800));
    t.r.on_frame(9, Frame::Bundle{b.encode()}, at);
    t.r.on_frame(9, Frame::Receipt{b.id, t.cast.stranger.ack_secret(b.id)}, at);
    return b.id;
  };
  const Id16 first = carry_and_clear(t.now + 1000);
  for (std::uint64_t i = 1; i < Router::kMaxReceipts - 1; ++i) carry_and_clear(t.now + 1000 + i);
  ASSERT_EQ(t.r.receipts().size(), Router::kMaxReceipts);
  const Id16 last = carry_and_clear(t.now + 100'000);
  EXPECT_EQ(t.r.receipts().size(), Router::kMaxReceipts);
  EXPECT_TRUE(t.r.receipts().contains(mine->id));
  EXPECT_FALSE(t.r.receipts().contains(first));
  EXPECT_TRUE(t.r.receipts().contains(last));
  EXPECT_TRUE(t.r.held().empty());
}

TEST(MeshRouter, BundleFromAForgottenLinkIsDelivered) {
  One t;
  t.r.set_scopes(t.cast.scopes_of(t.cast.b), t.cast.b.public_key(), t.now);
  t.link(1);
  t.r.link_up(2);
  t.r.drop_link(2);
  auto b = Bundle::create(t.cast.pair, t.cast.a.public_key(), nullptr, text("x"), t.now, 60, 12, 8);
  t.r.on_frame(2, Frame::Bundle{b->encode()}, t.now);
  EXPECT_EQ(only<Event::Message>(events(t.r)).size(), 1u);
  const auto out = drain(t.r);
  EXPECT_EQ(only<Frame::Receipt>(out, 1).size(), 1u);
  EXPECT_TRUE(only<Frame::Receipt>(out, 2).empty());
}

TEST(MeshRouter, SeenIsPrunedAtItsCap) {
  RouterConfig c;
  c.relay = false;  // dropped but marked seen
  One t(c);
  for (std::uint64_t i = 0; i < Router::kSeenPruneAt; ++i) {
    t.r.on_frame(9, foreign(t.cast.stranger, t.now + i, 3600, 1, 1), t.now);
  }
  ASSERT_EQ(t.r.seen().size(), Router::kSeenPruneAt);
  t.r.on_frame(9, foreign(t.cast.stranger, t.now, 7200, 1, 1), t.now);
  EXPECT_LE(t.r.seen().size(), Router::kSeenPruneAt - Router::kSeenPruneIndex);
  std::uint64_t earliest = ~0ULL;
  for (const auto& [cid, expiry] : t.r.seen()) earliest = std::min(earliest, expiry);
  EXPECT_GT(earliest, t.now + Router::kSeenPruneIndex + 3'600'000);
}

TEST(MeshRouter, EvictionOrder) {
  Cast cast;
  const std::uint64_t now = now_ms();
  // Every bundle here holds 177 bytes: one-to-one bodies are 64 bytes longer, as
  // group bodies carry a signature.
  std::vector<std::pair<std::string, Frame>> arrivals;
  auto group_from_a = [&](std::uint64_t at) {
    return Frame::Bundle{
        Bundle::create(cast.group_key, cast.a.public_key(), &cast.a, {}, at, 3600, 12, 1)
            ->encode()};
  };
  const ScopeKey other_group = key_of(2, 0x44);
  auto carried_group = [&](std::uint64_t at) { return foreign(other_group, at, 3600, 1, 12, 0); };
  auto carried_pair = [&](std::uint64_t at) { return foreign(cast.stranger, at, 3600, 1, 12, 64); };
  auto run = [&](std::uint64_t budget, std::vector<std::string>* gone) {
    RouterConfig c;
    c.budget = budget;
    Router r(c);
    r.set_scopes(cast.scopes_of(cast.b), cast.b.public_key(), now);
    std::map<Id16, std::string> names;
    auto add = [&](const std::string& name, const Frame& f) {
      r.on_frame(9, f, now);
      names[cid(bundle_of(f))] = name;
    };
    add("group local old", group_from_a(now - 2));
    add("group local new", group_from_a(now - 1));
    add("group carried old", carried_group(now - 2));
    add("group carried new", carried_group(now - 1));
    add("pair carried", carried_pair(now - 1));
    const auto mine = r.send(Scope::Contact{cast.a.public_key()}, Bytes(64, 1), nullptr,
                             cast.b.public_key(), now - 1, 3600);
    names[r.held().begin()->first];  // keep the map total
    for (const auto& [c, h] : r.held()) {
      if (h.bundle.id == *mine) names[c] = "pair local";
    }
    for (int i = 0; i < 6 && gone; ++i) {
      const Frame f = carried_pair(now + i);
      names[cid(bundle_of(f))] = "arrival " + std::to_string(i);
      std::set<Id16> before;
      for (const auto& [c, h] : r.held()) before.insert(c);
      before.insert(cid(bundle_of(f)));
      r.on_frame(9, f, now);
      for (const Id16& c : before) {
        if (!r.held().contains(c)) gone->push_back(names[c]);
      }
    }
    return r.held_bytes();
  };
  const std::uint64_t full = run(~0ULL, nullptr);
  ASSERT_EQ(full, 6u * 177u);
  std::vector<std::string> gone;
  run(full, &gone);
  EXPECT_EQ(gone,
            (std::vector<std::string>{"group carried old", "group carried new", "group local old",
                                      "group local new", "pair carried", "arrival 0"}));
}

TEST(MeshRouter, Realtime) {
  struct Case {
    std::string name;
    std::size_t size;
    std::uint8_t hops;
    bool relay;
    bool reported;
    int passed_on;  // to the two other links, with hops - 1
  };
  const std::vector<Case> cases = {
      {"2,048 bytes", 2048, 3, true, true, 2}, {"2,049 bytes", 2049, 3, true, false, 0},
      {"hops 1", 10, 1, true, true, 0},        {"hops 2", 10, 2, true, true, 2},
      {"relay off", 10, 3, false, true, 0},
  };
  for (const Case& c : cases) {
    RouterConfig config;
    config.relay = c.relay;
    One t(config);
    t.link(1);
    t.link(2);
    t.link(3);
    const Bytes payload(c.size, 0x50);
    t.r.on_frame(1, Frame::Realtime{c.hops, payload}, t.now);
    const auto evs = only<Event::Realtime>(events(t.r));
    EXPECT_EQ(evs.size(), c.reported ? 1u : 0u) << c.name;
    const auto out = drain(t.r);
    EXPECT_TRUE(only<Frame::Realtime>(out, 1).empty()) << c.name;
    int passed = 0;
    for (std::uint64_t l : {2, 3}) {
      for (const auto& f : only<Frame::Realtime>(out, l)) {
        EXPECT_EQ(f.hops, c.hops - 1) << c.name;
        EXPECT_EQ(f.payload, payload) << c.name;
        ++passed;
      }
    }
    EXPECT_EQ(passed, c.passed_on) << c.name;
    // The same payload again within 10 s is silent.
    t.r.on_frame(2, Frame::Realtime{c.hops, payload}, t.now + 9'000);
    EXPECT_TRUE(events(t.r).empty()) << c.name;
  }
  One t;
  t.link(1);
  t.r.send_rt(text("talk"));
  const auto out = drain(t.r);
  ASSERT_EQ(only<Frame::Realtime>(out, 1).size(), 1u);
  EXPECT_EQ(only<Frame::Realtime>(out, 1)[0].hops, 3);
  t.r.on_frame(1, Frame::Realtime{2, text("talk")}, now_ms());
  EXPECT_TRUE(events(t.r).empty()) << "our own payload back";
}

TEST(MeshRouter, SilenceAndDayChange) {
  One t;
  t.r.set_scopes(t.cast.scopes_of(t.cast.a), t.cast.a.public_key(), t.now);
  t.link(1);
  t.link(2);
  t.r.on_frame(1, Frame::Pong{}, t.now);
  t.r.on_frame(2, Frame::Pong{}, t.now);
  t.r.tick(t.now + 14'999);
  EXPECT_TRUE(drain(t.r).empty());
  t.r.on_frame(2, Frame::Pong{}, t.now + 14'999);  // link 2 stays alive
  t.r.tick(t.now + 15'000);
  t.r.tick(t.now + 20'000);
  auto out = drain(t.r);
  EXPECT_EQ(only<Frame::Ping>(out, 1).size(), 1u);
  EXPECT_TRUE(only<Frame::Ping>(out, 2).empty());
  t.r.tick(t.now + 44'999);
  EXPECT_TRUE(t.r.take_given_up().empty());
  t.r.tick(t.now + 45'000);
  EXPECT_EQ(t.r.take_given_up(), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(t.r.links().contains(1));

  // Midnight: the first tick of the new day retags and sends a Hello to every link.
  const std::uint64_t midnight = (t.now / kDayMs + 1) * kDayMs;
  t.link(3);
  for (std::uint64_t l : {2, 3}) t.r.on_frame(l, Frame::Pong{}, midnight - 1);
  drain(t.r);
  t.r.tick(midnight - 1);
  EXPECT_TRUE(only<Frame::Hello>(drain(t.r), 2).empty());
  const auto old_tags = t.r.tags();
  t.r.tick(midnight);
  out = drain(t.r);
  for (std::uint64_t l : {2, 3}) {
    const auto h = only<Frame::Hello>(out, l);
    ASSERT_EQ(h.size(), 1u) << l;
    EXPECT_EQ(h[0].tags, t.r.tags());
  }
  EXPECT_NE(t.r.tags(), old_tags);
  EXPECT_EQ(t.r.tags()[0], t.cast.pair.tag_for_day(midnight / kDayMs));
  EXPECT_EQ(t.r.tags()[1], old_tags[0]);
}

TEST(MeshRouter, HelloLists) {
  RouterConfig c;
  c.relay = false;
  One t(c);
  t.r.set_scopes(t.cast.scopes_of(t.cast.b), t.cast.b.public_key(), t.now);
  std::set<Id16> held;
  for (int i = 0; i < 10; ++i) {
    t.r.send(Scope::Contact{t.cast.a.public_key()}, {}, nullptr, t.cast.b.public_key(), t.now, 60);
  }
  for (const auto& [cid, h] : t.r.held()) held.insert(cid);
  std::vector<Id16> seen;  // by expiry, earliest first
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const Frame f = foreign(t.cast.stranger, t.now + i, 3600, 1, 1);
    seen.push_back(cid(bundle_of(f)));
    t.r.on_frame(9, f, t.now);
  }
  // Receipts: one passed on, then one of ours.
  t.r.set_relay(true);
  const Bundle carried = bundle_of(foreign(key_of(1, 0x55), t.now, 60));
  t.r.on_frame(9, Frame::Bundle{carried.encode()}, t.now);
  t.r.on_frame(9, Frame::Receipt{carried.id, key_of(1, 0x55).ack_secret(carried.id)}, t.now);
  auto mine = Bundle::create(t.cast.pair, t.cast.a.public_key(), nullptr, {}, t.now, 60, 12, 8);
  t.r.on_frame(9, Frame::Bundle{mine->encode()}, t.now);

  const Frame::Hello h = t.r.hello();
  EXPECT_EQ(h.id, t.r.instance());
  ASSERT_EQ(h.have.size(), 1024u);
  EXPECT_EQ(std::set<Id16>(h.have.begin(), h.have.begin() + 10), held);
  EXPECT_EQ(std::vector<Id16>(h.have.begin() + 10, h.have.end()),
            std::vector<Id16>(seen.rbegin(), seen.rbegin() + 1014));
  ASSERT_EQ(h.receipts.size(), 2u);
  EXPECT_EQ(h.receipts[0].id, mine->id);
  EXPECT_EQ(h.receipts[1].id, carried.id);
  EXPECT_EQ(h.tags.size(), 4u);
}

// ---- the decisions ----

// Two routers holding 2,000 carried bundles each fill each other's queues at a fixed
// drain rate: no frame is refused, both end with all 4,000, and later Hellos offer
// nothing (the cut Hello lists must not make a link forget what it knows).
TEST(MeshRouterDecisions, HellosNeverFloodAHealthyLink) {
  Cast cast;
  MeshPipes net(now_ms());
  net.rate = 128 * 1024;  // per delivery round
  const std::size_t a = net.add(), b = net.add();
  for (std::size_t r : {a, b}) {
    const ScopeKey k = key_of(1, static_cast<std::uint8_t>(0x60 + r));
    // 1,024 receipts each router knows and repeats in every Hello.
    for (int i = 0; i < 1024; ++i) {
      const Bundle gone = bundle_of(foreign(k, net.now, 3600, 8, 12, 0));
      net.r(r).on_frame(99, Frame::Bundle{gone.encode()}, net.now);
      net.r(r).on_frame(99, Frame::Receipt{gone.id, k.ack_secret(gone.id)}, net.now);
    }
    for (int i = 0; i < 2000; ++i) {
      net.r(r).on_frame(99, foreign(k, net.now, 3600, 8, 12, 1024), net.now);
    }
    ASSERT_EQ(net.r(r).held().size(), 2000u);
    ASSERT_EQ(net.r(r).receipts().size(), 1024u);
  }
  net.connect(a, b);
  net.advance(90'000, 4);
  EXPECT_EQ(net.refused, 0u);
  EXPECT_EQ(net.r(a).held().size(), 4000u);
  EXPECT_EQ(net.r(b).held().size(), 4000u);
  const std::uint64_t tx = net.r(a).stats().tx_bundles + net.r(b).stats().tx_bundles;
  EXPECT_EQ(tx, 4000u);
  for (int i = 0; i < 3; ++i) {
    net.r(a).refresh();
    net.r(b).refresh();
    net.pump();
  }
  EXPECT_EQ(net.r(a).stats().tx_bundles + net.r(b).stats().tx_bundles, tx);
  EXPECT_EQ(net.refused, 0u);
  RecordProperty("receipts_refused", std::to_string(net.r(a).stats().receipts_refused +
                                                    net.r(b).stats().receipts_refused));
}

// Our own bundle, offered back by a carrier to a freshly started router, is neither
// delivered to ourselves nor answered with a receipt; B still gets it, and its
// receipt reaches the fresh router as ours.
TEST(MeshRouterDecisions, OwnBundleOfferedBackAfterARestart) {
  Cast cast;
  MeshPipes net(now_ms());
  const std::size_t a = net.add(), c = net.add(), b = net.add();
  net.r(a).set_scopes(cast.scopes_of(cast.a), cast.a.public_key(), net.now);
  net.r(b).set_scopes(cast.scopes_of(cast.b), cast.b.public_key(), net.now);
  const auto [ac, ca] = net.connect(a, c);
  net.pump();
  const auto id = net.r(a).send(Scope::Contact{cast.b.public_key()}, text("x"), nullptr,
                                cast.a.public_key(), net.now, 3600);
  net.pump();
  ASSERT_EQ(net.r(c).held().size(), 1u);

  net.cut(a, ac);
  const std::size_t fresh = net.add();
  net.r(fresh).set_scopes(cast.scopes_of(cast.a), cast.a.public_key(), net.now);
  net.connect(fresh, c);
  net.pump();
  EXPECT_TRUE(only<Event::Message>(net.take_events(fresh)).empty());
  EXPECT_TRUE(net.r(fresh).receipts().empty());
  ASSERT_EQ(net.r(fresh).held().size(), 1u);
  EXPECT_TRUE(net.r(fresh).held().begin()->second.local);
  EXPECT_EQ(net.r(c).held().size(), 1u) << "no receipt cleared the carrier";

  net.connect(c, b);
  net.pump();
  EXPECT_EQ(only<Event::Message>(net.take_events(b)).size(), 1u);
  const auto receipts = only<Event::Receipt>(net.take_events(fresh));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].id, *id);
}

// Scope::Contact(c) delivers only what c sent: a bundle under the pair key from a
// third sender is carried, not reported.
TEST(MeshRouterDecisions, OneToOneBundleOnlyFromItsContact) {
  One t;
  t.r.set_scopes(t.cast.scopes_of(t.cast.b), t.cast.b.public_key(), t.now);
  t.link(1);
  auto forged =
      Bundle::create(t.cast.pair, t.cast.c.public_key(), nullptr, text("x"), t.now, 60, 12, 8);
  t.r.on_frame(9, Frame::Bundle{forged->encode()}, t.now);
  EXPECT_TRUE(events(t.r).empty());
  EXPECT_TRUE(t.r.receipts().empty());
  EXPECT_EQ(t.r.stats().delivered, 0u);
  ASSERT_EQ(t.r.held().size(), 1u);
  EXPECT_FALSE(t.r.held().begin()->second.local);
  EXPECT_TRUE(only<Frame::Receipt>(drain(t.r), 1).empty());
  // A group bundle from ourselves is held and spread, not reported.
  auto own = Bundle::create(t.cast.group_key, t.cast.b.public_key(), &t.cast.b, text("g"), t.now,
                            60, 12, 1);
  t.r.on_frame(9, Frame::Bundle{own->encode()}, t.now);
  EXPECT_TRUE(events(t.r).empty());
  EXPECT_EQ(t.r.held().size(), 2u);
  EXPECT_EQ(only<Frame::Bundle>(drain(t.r), 1).size(), 1u);
}

// A bundle carrying a delivered bundle's id but another secret leaves the receipt.
TEST(MeshRouterDecisions, ForgedBundleKeepsTheReceipt) {
  One t;
  t.r.set_scopes(t.cast.scopes_of(t.cast.b), t.cast.b.public_key(), t.now);
  t.link(1);
  auto real =
      Bundle::create(t.cast.pair, t.cast.a.public_key(), nullptr, text("x"), t.now, 60, 12, 8);
  t.r.on_frame(1, Frame::Bundle{real->encode()}, t.now);
  ASSERT_TRUE(t.r.receipts().contains(real->id));
  Bundle forged = bundle_of(foreign(t.cast.stranger, t.now));
  forged.id = real->id;
  t.r.on_frame(1, Frame::Bundle{forged.encode()}, t.now);
  EXPECT_TRUE(t.r.held().empty());
  drain(t.r);
  t.r.refresh();
  const auto hellos = only<Frame::Hello>(drain(t.r), 1);
  ASSERT_EQ(hellos.size(), 1u);
  ASSERT_EQ(hellos[0].receipts.size(), 1u);
  EXPECT_EQ(hellos[0].receipts[0].id, real->id);
  EXPECT_EQ(hellos[0].receipts[0].secret, t.cast.pair.ack_secret(real->id));
}

// On a chain of 12 carriers with max_hops 12 ahead of a member of the group, the
// link that would carry hop 12 gets no offer.
TEST(MeshRouterDecisions, NoOfferAtTheHopLimit) {
  Cast cast;
  MeshPipes net(now_ms());
  std::vector<std::size_t> chain;
  std::vector<std::uint64_t> ahead;  // each router's link to the next
  for (int i = 0; i < 13; ++i) chain.push_back(net.add());
  net.r(chain[0]).set_scopes(cast.scopes_of(cast.a), cast.a.public_key(), net.now);
  net.r(chain[12]).set_scopes(cast.scopes_of(cast.b), cast.b.public_key(), net.now);
  for (int i = 0; i + 1 < 13; ++i) ahead.push_back(net.connect(chain[i], chain[i + 1]).first);
  net.pump();
  for (int i = 0; i + 1 < 13; ++i) net.sent(chain[i], ahead[i]);
  ASSERT_TRUE(net.r(chain[11]).links().at(ahead[11]).peer_tags.contains(
      cast.group_key.tag_for_day(net.now / kDayMs)))
      << "the last link leads to a member";
  net.r(chain[0]).send(Scope::Conversation{cast.group}, text("g"), &cast.a, cast.a.public_key(),
                       net.now, 60);
  net.pump();
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(only<Frame::Bundle>(
                  [&] {
                    std::vector<std::pair<std::uint64_t, Frame>> v;
                    for (auto& f : net.sent(chain[i], ahead[i])) v.emplace_back(0, f);
                    return v;
                  }(),
                  0)
                  .size(),
              1u)
        << i;
  }
  ASSERT_EQ(net.r(chain[11]).held().size(), 1u);
  EXPECT_EQ(net.r(chain[11]).held().begin()->second.bundle.hops, 11);
  for (const Frame& f : net.sent(chain[11], ahead[11])) EXPECT_FALSE(f.is<Frame::Bundle>());
  EXPECT_TRUE(net.take_events(chain[12]).empty());
}

}  // namespace
}  // namespace wxr::mesh
