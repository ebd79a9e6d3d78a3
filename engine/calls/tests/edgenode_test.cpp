/*
 * Drives EdgeNode, the state machine of one tree node, by hand: time is an argument, input goes in
 * through on_frame(), tick(), join() and link_closed(), and results come out of drain(). Hand
 * connects several nodes and records what each put out, so a test can look at messages, events and
 * connects afterwards. Relay and ThreeLevels are ready-made trees on top of it. Tests of a single
 * node drain it directly, often once beforehand to throw away the setup output. Limits are checked
 * on their last valid millisecond and just after it.
 */
#include "calls/edgenode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "calls/testing/edgesim.h"
#include "calls/tests/chain_fixture.h"
#include "calls/tests/edge_fixture.h"
#include "calls/util.h"

namespace wxr::calls::edgenode {
namespace {

using test::edge::config;
using test::edge::kMeeting;
using test::edge::make;
using test::edge::nid;
using test::edge::root;
using edge::Slot;
using edgewire::Msg;
using Ids = std::vector<std::string>;

// Cards are signed by the root identity, whose public key config() gives to the nodes, so they
// pass a child's check. Two cards with equal v but another r have different bodies.
edgewire::Card card_v(std::uint64_t v, const Ids& r = {}) {
  return testing::signed_card(root(), kMeeting, v, r);
}


// A core source holding a card at v 1 and keys of epochs 1 and 2.
EdgeNode source(std::uint8_t n = 0x10, double upload = 10000, Ids relays = {}) {
  // Being core matters here: it raises the hello limit, offers the relays as standbys and keeps
  // silence from causing a failover.
  auto c = config(n);
  c.core = true;
  c.upload_kbps = upload;
  EdgeNode s = make(std::move(c));
  s.set_source(card_v(1), {}, testing::sim_keys(1, 2), std::move(relays));
  return s;
}

// Hand-driven nodes that reach each other at once: pump drains every node and
// delivers each Send to its addressee when the addressee is here, until nothing
// moves. Everything put out is kept in order with its producer.
struct Hand {
  // These are borrowed pointers. A node must stay at its address after add(), and erasing its
  // entry makes it a peer that no longer answers.
  std::map<std::string, EdgeNode*> nodes;
  struct Seen {
    std::string from;
    EdgeOut out;
  };
  std::vector<Seen> seen;

  void add(EdgeNode& n) { nodes[n.config().me] = &n; }

  void pump(std::uint64_t now, int rounds = 100) {
    for (int r = 0; r < rounds; ++r) {
      // Mail is collected from all nodes first and delivered afterwards, so no node receives a
      // frame while its own output is being read.
      std::vector<std::tuple<std::string, std::string, Bytes>> mail;
      for (auto& [id, n] : nodes) {
        for (auto& out : n->drain()) {
          // The bytes are copied here because out is moved into seen below. A Send to an absent
          // peer is recorded too, which is how tests see hellos that nobody answers.
          if (const auto* s = out.as<EdgeOut::Send>(); s && nodes.contains(s->to)) {
            mail.emplace_back(id, s->to, s->bytes);
          }
          seen.push_back({id, std::move(out)});
        }
      }
      // Reached after a drain of every node, so the output caused by the last delivery is already
      // in seen.
      if (mail.empty()) return;
      for (auto& [from, to, bytes] : mail) nodes[to]->on_frame(now, from, bytes);
    }
    // Two nodes that keep answering each other would never go quiet; the round limit turns that
    // into a test failure.
    FAIL() << "the nodes did not go quiet";
  }

  // Messages sent from one id to another (either may be empty: any), in order.
  std::vector<Msg> msgs(std::string_view from, std::string_view to) const {
    std::vector<Msg> out;
    for (const auto& s : seen) {
      const auto* send = s.out.as<EdgeOut::Send>();
      if (!send || (!from.empty() && s.from != from) || (!to.empty() && send->to != to)) continue;
      // Dereferenced without a check, so each frame a node sends is expected to decode.
      out.push_back(*Msg::decode(send->bytes, kMaxFrame));
    }
    return out;
  }
  std::vector<EdgeEvent> events(std::string_view of) const {
    std::vector<EdgeEvent> out;
    for (const auto& s : seen) {
      if (const auto* e = s.out.as<EdgeEvent>(); e && s.from == of) out.push_back(*e);
    }
    return out;
  }
  std::vector<std::string> connects(std::string_view of) const {
    std::vector<std::string> out;
    for (const auto& s : seen) {
      if (const auto* c = s.out.as<EdgeOut::Connect>(); c && s.from == of) out.push_back(c->peer);
    }
    return out;
  }
  void clear() { seen.clear(); }
};

// Picks the messages of one type and keeps their order.
template <typename K>
std::vector<K> only(const std::vector<Msg>& msgs) {
  std::vector<K> out;
  for (const auto& m : msgs) {
    if (const auto* k = m.as<K>()) out.push_back(*k);
  }
  return out;
}

// Without a key of its own the frame carries 32 bytes of 9, which the node accepts for a link. fo
// marks the sender as failing over, which is what opens the audio slot.
Bytes hello_frame(std::string_view d = "", bool low = false, bool fo = false) {
  const std::string key = d.empty() ? util::b64(Bytes(32, 9)) : std::string(d);
  return Msg{Msg::Hello{key, 1, low, fo}}.encode();
}

std::vector<EdgeOut> sends_in(const std::vector<EdgeOut>& outs) {
  std::vector<EdgeOut> s;
  for (const auto& o : outs) {
    if (o.as<EdgeOut::Send>()) s.push_back(o);
  }
  return s;
}

TEST(EdgeNode, AdmitsAndWelcomesWithEverythingAChildNeeds) {
  const Ids relays{nid(0x71), nid(0x72), nid(0x73), nid(0x74), nid(0x75)};
  EdgeNode src = source(0x10, 10000, relays);
  EdgeNode child = make(0x20);
  Hand h;
  h.add(src);
  h.add(child);
  // One pump is enough for the whole exchange: hello up, welcome down, and the child's first beat
  // up.
  child.join(1000, {src.config().me});
  h.pump(1000);

  const auto welcomes = only<Msg::Welcome>(h.msgs(nid(0x10), nid(0x20)));
  ASSERT_EQ(welcomes.size(), 1u);
  const auto& w = welcomes[0];
  // The source has no parent, so it has no ancestors to pass on; the child's list then holds just
  // the source.
  EXPECT_TRUE(w.up.empty());
  EXPECT_EQ(w.sb, Ids(relays.begin(), relays.begin() + 4));  // a core node's first 4 relays
  EXPECT_EQ(w.card, card_v(1));
  EXPECT_TRUE(w.chain.has_value());
  EXPECT_FALSE(w.low);
  EXPECT_FALSE(w.a);
  EXPECT_EQ(w.d, util::b64(src.public_key()));

  // The child attached: its keys are the source's, opened with the link key.
  EXPECT_EQ(child.parent_id(), nid(0x10));
  EXPECT_EQ(child.depth(), 1u);
  EXPECT_TRUE(edgewire::same_keys(child.keys(), src.keys()));
  EXPECT_EQ(child.card(), card_v(1));
  EXPECT_EQ(child.up(), Ids{nid(0x10)});
  EXPECT_EQ(child.sb(), Ids(relays.begin(), relays.begin() + 4));
  EXPECT_EQ(src.children().at(nid(0x20)).slot, Slot::Full);
  EXPECT_TRUE(child.welcomed());
  EXPECT_EQ(child.welcomed_at(), 1000u);

  // Welcomed, reporting the welcome's length, then a beat at once.
  const std::size_t welcome_len = Msg{w}.encode().size();
  std::vector<std::string> order;
  for (const auto& s : h.seen) {
    if (s.from != nid(0x20)) continue;
    if (const auto* e = s.out.as<EdgeEvent>()) {
      // The child may raise no event but this one, hence the assertion on the type before the
      // comparison.
      const auto* wd = std::get_if<EdgeEvent::Welcomed>(&e->kind);
      ASSERT_NE(wd, nullptr);
      EXPECT_EQ(*wd, (EdgeEvent::Welcomed{nid(0x10), 1, welcome_len, 1, false}));
      order.push_back("welcomed");
    } else if (const auto* send = s.out.as<EdgeOut::Send>()) {
      order.push_back(Msg::decode(send->bytes, kMaxFrame)->as<Msg::Beat>() ? "beat" : "other");
    }
  }
  EXPECT_EQ(order, (Ids{"other", "welcomed", "beat"}));  // hello, welcomed, beat
}

// An upload of 500 gives a budget of 375: enough for a low slot at 212, too little for a full one
// at 1,592. An upload of 100 gives 75, which fits neither, but the audio rule allows 90 and an
// audio child costs 42, so only a node that is failing over is admitted.
TEST(EdgeNode, SlotFollowsCapacityAndTheHelloFlags) {
  struct Case {
    const char* name;
    double upload;
    bool low;
    bool fo;
    std::optional<Slot> slot;  // nothing: redirected
  };
  const Case cases[] = {
      {"full", 10000, false, false, Slot::Full},
      {"asks low", 10000, true, false, Slot::Low},
      {"room for low only", 500, false, false, Slot::Low},
      {"failing over gets audio", 100, false, true, Slot::Audio},
      {"refused", 100, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeNode src = source(0x10, c.upload);
    (void)src.drain();
    src.on_frame(50, nid(0x20), hello_frame("", c.low, c.fo));
    const auto outs = sends_in(src.drain());
    ASSERT_EQ(outs.size(), 1u);
    const auto m = Msg::decode(outs[0].as<EdgeOut::Send>()->bytes, kMaxFrame);
    if (!c.slot) {
      EXPECT_NE(m->as<Msg::Redirect>(), nullptr);
      EXPECT_EQ(src.child_count(), 0u);
      continue;
    }
    const auto* w = m->as<Msg::Welcome>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->low, *c.slot == Slot::Low);
    EXPECT_EQ(w->a, *c.slot == Slot::Audio);
    EXPECT_EQ(src.children().at(nid(0x20)).slot, *c.slot);
  }
}

// Silence is the point here: unlike a refusal for lack of room, a bad key does not even bring a
// redirect, and no child is added.
TEST(EdgeNode, BadOrLowOrderHelloKeysGetNoReply) {
  for (const std::string& d : {util::b64(Bytes(31, 9)), std::string("*"), util::b64(Bytes(32, 0))}) {
    EdgeNode src = source();
    (void)src.drain();
    src.on_frame(50, nid(0x20), Msg{Msg::Hello{d, 1, false, false}}.encode());
    EXPECT_TRUE(sends_in(src.drain()).empty()) << d;
    EXPECT_EQ(src.child_count(), 0u);
  }
  // An oversized hello is not admitted; it counts as control bytes.
  EdgeNode src = source();
  (void)src.drain();
  Msg::Hello big{util::b64(Bytes(32, 9)), 1, false, false};
  Bytes frame = Msg{big}.encode();
  // The spaces go in before the closing brace, so the frame is still valid JSON and its size is
  // the one thing wrong with it. This relies on the encoded message ending in that brace.
  frame.pop_back();
  frame.insert(frame.end(), 4100, ' ');
  frame.push_back('}');
  src.on_frame(50, nid(0x20), frame);
  EXPECT_TRUE(sends_in(src.drain()).empty());
  EXPECT_EQ(src.ctl_bytes(), frame.size());
}

// A relay attached under the source with one child that reports spare 5.
struct Relay {
  // Hand points at these members, so a Relay must not be copied or moved. The source is filled
  // first, since a node without a card only redirects.
  EdgeNode src = source(0x10, 10000, {nid(0x71), nid(0x72), nid(0x73)});
  EdgeNode relay = make(0x20);
  EdgeNode kid = make(0x30);
  Hand h;
  Relay() {
    h.add(src);
    h.add(relay);
    h.add(kid);
    relay.join(100, {nid(0x10)});
    h.pump(100);
    kid.join(200, {nid(0x20)});
    h.pump(200);
    // The beat gives the relay a fresh report with spare places, without which it would not name
    // the kid in a redirect.
    relay.on_frame(300, nid(0x30), Msg{Msg::Beat{false, 5}}.encode());
    // The welcome is saved before clear() wipes the record.
    kid_welcome = only<Msg::Welcome>(h.msgs(nid(0x20), nid(0x30))).at(0);
    h.clear();
  }
  Msg::Welcome kid_welcome;
};

TEST(EdgeNode, UnattachedRelayRedirectsToChildrenAndStandbys) {
  Relay r;
  ASSERT_EQ(r.kid.parent_id(), nid(0x20));
  // An attached viewer offers its parent and then its own standbys.
  EXPECT_EQ(r.kid_welcome.up, Ids{nid(0x10)});
  EXPECT_EQ(r.kid_welcome.sb, (Ids{nid(0x10), nid(0x71), nid(0x72), nid(0x73)}));
  EXPECT_EQ(r.kid.up(), (Ids{nid(0x20), nid(0x10)}));
  EXPECT_EQ(r.relay.sb(), (Ids{nid(0x71), nid(0x72), nid(0x73)}));
  // The relay offered 0x10 as a standby, but the kid already has it as an ancestor and leaves it
  // out here.
  EXPECT_EQ(r.kid.sb(), (Ids{nid(0x71), nid(0x72), nid(0x73)}));  // the parent is in up

  r.h.nodes.erase(nid(0x10));  // the source is gone
  // Losing its parent leaves the relay unable to admit anyone, though its own child stays.
  r.relay.link_closed(400, nid(0x10));
  EXPECT_EQ(r.relay.parent_id(), std::nullopt);
  r.relay.on_frame(500, nid(0x40), hello_frame());
  r.h.pump(500);
  const auto redirects = only<Msg::Redirect>(r.h.msgs(nid(0x20), nid(0x40)));
  ASSERT_EQ(redirects.size(), 1u);
  // The kid comes first because its report is 200 ms old and shows spare 5. Two of the relay's
  // three standbys follow.
  EXPECT_EQ(redirects[0].to, (Ids{nid(0x30), nid(0x71), nid(0x72)}));
  EXPECT_EQ(r.relay.child_count(), 1u);
}

TEST(EdgeNode, HellosBeyondTheRateLimitGetNothing) {
  struct Case {
    bool core;
    std::uint32_t limit;
  };
  for (const auto& c : {Case{false, 60}, Case{true, 400}}) {
    SCOPED_TRACE(c.core ? "core" : "viewer");
    auto cfg = config(0x50);
    cfg.core = c.core;
    EdgeNode n = make(cfg);  // no card: every hello is redirected
    std::uint32_t answered = 0;
    for (std::uint32_t i = 0; i < c.limit; ++i) {
      // The hellos are spread over less than one second: with a limit of 60 the last comes at
      // 5,000 + 59 * 1000 / 60 = 5,983. All of them fall into the window opened at 5,000.
      n.on_frame(5000 + i * 1000 / c.limit, nid(0x60), hello_frame());
      answered += static_cast<std::uint32_t>(sends_in(n.drain()).size());
    }
    EXPECT_EQ(answered, c.limit);
    // This hello comes from another peer and is refused too, so the limit belongs to the node and
    // not to the sender.
    n.on_frame(6000, nid(0x61), hello_frame());  // still within 1,000 ms of the first
    EXPECT_TRUE(sends_in(n.drain()).empty());
    n.on_frame(6001, nid(0x61), hello_frame());  // a new window
    EXPECT_EQ(sends_in(n.drain()).size(), 1u);
  }
}

// A welcome from peer n (whose public value is that of make(n)) with the given up.
Bytes welcome_from(std::uint8_t n, Ids up) {
  Msg::Welcome w;
  w.d = util::b64(make(n).public_key());
  w.keys = "x";
  w.up = std::move(up);
  return Msg{w}.encode();
}

TEST(EdgeNode, LoopGuardSaysByeAndTriesTheNextCandidate) {
  EdgeNode m = make(0x30);
  m.join(0, {nid(0x41), nid(0x42)});
  (void)m.drain();
  // The welcomer lists 0x30 among its ancestors, so taking it as parent would close a circle.
  m.on_frame(10, nid(0x41), welcome_from(0x41, {nid(0x50), nid(0x30)}));
  auto outs = sends_in(m.drain());
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].as<EdgeOut::Send>()->to, nid(0x41));
  // The bye goes out first, since the welcomer has already given a place to this node; the search
  // then moves on at once.
  EXPECT_TRUE(Msg::decode(outs[0].as<EdgeOut::Send>()->bytes, kMaxFrame)->as<Msg::Bye>());
  EXPECT_EQ(outs[1].as<EdgeOut::Send>()->to, nid(0x42));
  EXPECT_TRUE(Msg::decode(outs[1].as<EdgeOut::Send>()->bytes, kMaxFrame)->as<Msg::Hello>());
  EXPECT_EQ(m.parent_id(), std::nullopt);

  // The welcomer became a child meanwhile: the same.
  EdgeNode s = source(0x10);
  s.join(0, {nid(0x43), nid(0x44)});
  // Admitting 0x43 while asking it for a place sets up a crossing: each would end up as the
  // other's parent.
  s.on_frame(5, nid(0x43), hello_frame());
  ASSERT_EQ(s.child_count(), 1u);
  (void)s.drain();
  s.on_frame(10, nid(0x43), welcome_from(0x43, {}));
  outs = sends_in(s.drain());
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_TRUE(Msg::decode(outs[0].as<EdgeOut::Send>()->bytes, kMaxFrame)->as<Msg::Bye>());
  EXPECT_EQ(outs[1].as<EdgeOut::Send>()->to, nid(0x44));

  // A welcome whose key gives no link is ignored; the attempt runs out.
  EdgeNode q = make(0x31);
  q.join(0, {nid(0x41), nid(0x42)});
  (void)q.drain();
  Msg::Welcome w;
  w.d = util::b64(Bytes(32, 0));
  w.keys = "x";
  q.on_frame(10, nid(0x41), Msg{w}.encode());
  EXPECT_TRUE(sends_in(q.drain()).empty());
  // An ignored welcome does not restart or shorten the attempt, which still ends 900 ms after it
  // began at 0.
  EXPECT_EQ(q.current(), nid(0x41));
  q.tick(899);
  EXPECT_TRUE(sends_in(q.drain()).empty());
  q.tick(900);
  EXPECT_EQ(sends_in(q.drain()).at(0).as<EdgeOut::Send>()->to, nid(0x42));
}

TEST(EdgeNode, RedirectTakesEightAndEightAndBacksOffTheRefuser) {
  EdgeNode m = make(0x30);
  Ids list;
  for (std::uint8_t i = 0; i < 10; ++i) list.push_back(nid(0xA0 + i));
  m.join(0, list);
  (void)m.drain();
  Ids to{nid(0xA0)};  // the refuser itself, backed off
  for (std::uint8_t i = 0; i < 10; ++i) to.push_back(nid(0xB0 + i));
  // The redirect names eleven ids, of which the first eight count: 0xA0 and 0xB0 to 0xB6. They go
  // before the old candidates, of which eight remain as well: 0xA1 to 0xA8. The refuser is backed
  // off before the search continues, so it is passed over and 0xB0 is tried.
  m.on_frame(10, nid(0xA0), Msg{Msg::Redirect{to}}.encode());
  const auto outs = sends_in(m.drain());
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].as<EdgeOut::Send>()->to, nid(0xB0));
  Ids rest;
  for (std::uint8_t i = 1; i < 7; ++i) rest.push_back(nid(0xB0 + i));  // 8 taken, A0 and B0 used
  for (std::uint8_t i = 1; i < 9; ++i) rest.push_back(nid(0xA0 + i));
  EXPECT_EQ(m.candidates(), rest);

  // 8 s on, the refuser may be tried again.
  m.join(8009, {nid(0xA0), nid(0xA1)});
  EXPECT_EQ(m.current(), nid(0xA1));
  m.join(8010, {nid(0xA0), nid(0xA1)});
  EXPECT_EQ(m.current(), nid(0xA0));
}

// A search stops after thirteen attempts even with candidates left: the hellos go out at 0, 900
// and so on up to 10,800, and the last one runs out at 13 * 900 = 11,700. Lost is reported there
// once, and the retry follows 200 to 799 ms later.
TEST(EdgeNode, ThirteenTimeoutsGiveOneLostAndASeededRetry) {
  // An empty search fails at once: at now 0 the seeded delay is 497 ms.
  EdgeNode e = make(0x30);
  e.join(0, {});
  EXPECT_EQ(e.retry_at(), 497u);

  EdgeNode m = make(0x30);
  Ids list;
  for (std::uint8_t i = 0; i < 20; ++i) list.push_back(nid(0xA0 + i));
  m.join(0, list);
  std::size_t hellos = 0;
  std::size_t lost = 0;
  std::uint64_t t = 0;
  // 900 is a multiple of the step of 50, so each attempt ends exactly on a tick and the times
  // below are exact.
  for (; t <= 13 * 900; t += 50) {
    m.tick(t);
    for (const auto& o : m.drain()) {
      if (o.as<EdgeOut::Send>()) ++hellos;
      if (const auto* ev = o.as<EdgeEvent>())
        lost += std::holds_alternative<EdgeEvent::Lost>(ev->kind);
    }
  }
  EXPECT_EQ(hellos, 13u);
  EXPECT_EQ(lost, 1u);
  ASSERT_TRUE(m.retry_at().has_value());
  EXPECT_GE(*m.retry_at(), 11700u + 200);
  EXPECT_LE(*m.retry_at(), 11700u + 799);
  m.tick(*m.retry_at() - 1);
  // Nothing may come out before the retry is due, not even a second Lost.
  EXPECT_TRUE(m.drain().empty());
  m.tick(*m.retry_at());
  const auto outs = sends_in(m.drain());
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].as<EdgeOut::Send>()->to, nid(0x10));  // host_id: no standbys, no ancestors
}

TEST(EdgeNode, FailedFailoverRetriesWithStandbysAndAncestors) {
  Relay r;
  r.relay.link_closed(1000, nid(0x10));
  // The relay sits right below the source, so it has no further ancestor and its failover starts
  // with the first standby.
  EXPECT_EQ(r.relay.current(), nid(0x71));
  // The ticks at 1,900, 2,800 and 3,700 each end one attempt, which uses up the three standbys.
  for (std::uint64_t t = 1000; t <= 1000 + 3 * 900; t += 900) r.relay.tick(t);
  EXPECT_FALSE(r.relay.searching());
  ASSERT_TRUE(r.relay.retry_at().has_value());
  r.h.clear();
  r.h.nodes.erase(nid(0x10));
  r.relay.tick(*r.relay.retry_at());
  r.h.pump(*r.relay.retry_at());
  EXPECT_EQ(r.relay.current(), nid(0x71));
  // A retry is wider than a failover: after the standbys it also tries 0x10, the parent that was
  // lost.
  EXPECT_EQ(r.relay.candidates(), (Ids{nid(0x72), nid(0x73), nid(0x10)}));
}

TEST(EdgeNode, SilenceBeyondSilentMsFailsOverExceptOnCore) {
  for (const bool core : {false, true}) {
    SCOPED_TRACE(core ? "core" : "viewer");
    EdgeNode src = source(0x10);
    auto cfg = config(0x20);
    cfg.core = core;
    cfg.silent_ms = 700;
    EdgeNode n = make(cfg);
    Hand h;
    h.add(src);
    h.add(n);
    n.join(1000, {nid(0x10)});
    h.pump(1000);
    ASSERT_EQ(n.parent_id(), nid(0x10));
    h.clear();
    // Exactly 700 ms of silence is still allowed; the tick at 1,701 is the first beyond it. The
    // source is never ticked here, so it sends nothing by itself.
    n.tick(1700);
    h.pump(1700);
    EXPECT_EQ(n.parent_id(), nid(0x10));
    n.tick(1701);
    // The source is the only place left to fail over to. Without this line it would answer the
    // hello and the node would be attached again before the checks.
    h.nodes.erase(nid(0x10));
    h.pump(1701);
    if (core) {
      EXPECT_EQ(n.parent_id(), nid(0x10));
      EXPECT_TRUE(h.events(nid(0x20)).empty());
    } else {
      EXPECT_EQ(n.parent_id(), std::nullopt);
      EXPECT_EQ(h.events(nid(0x20)), (std::vector<EdgeEvent>{{EdgeEvent::Failover{nid(0x10)}}}));
      EXPECT_TRUE(n.searching());  // [root] as the last resort: the same source
    }
  }
  // Media heard from the parent keeps it; a stale time does not move it back.
  EdgeNode src = source(0x10);
  EdgeNode n = make(0x20);
  Hand h;
  h.add(src);
  h.add(n);
  n.join(1000, {nid(0x10)});
  h.pump(1000);
  // 1,400 is the time that must count. The call for 0x99 is not from the parent, and the later
  // call with 1,200 would end the link by 1,900 if it moved the time back. With 500 ms of silence
  // allowed, 1,900 holds and 1,901 does not.
  n.heard_from_parent(nid(0x10), 1400);
  n.heard_from_parent(nid(0x99), 3000);
  n.heard_from_parent(nid(0x10), 1200);
  n.tick(1900);
  EXPECT_EQ(n.parent_id(), nid(0x10));
  n.tick(1901);
  EXPECT_EQ(n.parent_id(), std::nullopt);
}

// Source s, relay p under it, node c under p: c's warm target is s.
struct ThreeLevels {
  // Hand keeps pointers to these members, so the struct must stay in place. The relay is attached
  // before c asks it, since a node without a card would turn c away.
  EdgeNode s = source(0x10, 10000);
  EdgeNode p = make(0x20);
  EdgeNode c = make(0x30);
  Hand h;
  ThreeLevels() {
    h.add(s);
    h.add(p);
    h.add(c);
    p.join(0, {nid(0x10)});
    h.pump(0);
    c.join(0, {nid(0x20)});
    h.pump(0);
  }
};

TEST(EdgeNode, FailoverTriesTheWarmNodeWith400Ms) {
  ThreeLevels t;
  ASSERT_EQ(t.c.parent_id(), nid(0x20));
  EXPECT_EQ(t.c.warm(), nid(0x10));
  // The link to the warm node is opened ahead of time, which is why a failover can give it a
  // shorter wait than the usual 900 ms.
  EXPECT_EQ(t.h.connects(nid(0x30)), Ids{nid(0x10)});
  t.h.nodes.erase(nid(0x10));  // the warm node will not answer
  t.h.clear();
  t.c.link_closed(100, nid(0x20));
  t.h.pump(100);
  EXPECT_EQ(t.c.current(), nid(0x10));
  // The warm node is used up once the failover has begun to try it.
  EXPECT_EQ(t.c.warm(), std::nullopt);
  const auto hellos = only<Msg::Hello>(t.h.msgs(nid(0x30), nid(0x10)));
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(hellos[0].fo);
  t.c.tick(499);
  EXPECT_TRUE(t.c.searching());
  EXPECT_EQ(t.c.current(), nid(0x10));
  // The warm node was the only candidate: the relay had offered the source as a standby too, but c
  // drops standbys that are already ancestors. So the search ends here and a retry is set.
  t.c.tick(500);  // 400 ms: the candidates ran out
  EXPECT_FALSE(t.c.searching());
  EXPECT_TRUE(t.c.retry_at().has_value());
}

TEST(EdgeNode, NewWarmTargetGivesOneConnect) {
  ThreeLevels t;
  t.h.clear();
  // The same ancestors again: no Connect, no Up to children.
  t.c.on_frame(10, nid(0x20), Msg{Msg::Up{{}, {nid(0x10)}}}.encode());
  t.h.pump(10);
  EXPECT_TRUE(t.h.connects(nid(0x30)).empty());
  t.c.on_frame(20, nid(0x20), Msg{Msg::Up{{}, {nid(0x11)}}}.encode());
  // The standbys change here but the grandparent stays 0x11, so the warm target is the same and no
  // second Connect may follow.
  t.c.on_frame(30, nid(0x20), Msg{Msg::Up{{nid(0x12)}, {nid(0x11)}}}.encode());
  t.h.pump(30);
  EXPECT_EQ(t.h.connects(nid(0x30)), Ids{nid(0x11)});
  EXPECT_EQ(t.c.up(), (Ids{nid(0x20), nid(0x11)}));
  EXPECT_EQ(t.c.sb(), Ids{nid(0x12)});
}

TEST(EdgeNode, SmallerStageIsDroppedAndAnEqualOneForwarded) {
  ThreeLevels t;
  ASSERT_EQ(t.c.card(), card_v(1));
  // Feeds a card to p as if from its parent and counts how many reach c. The record is cleared
  // first so that earlier cards do not count.
  const auto to_p = [&](const edgewire::Card& card) {
    t.h.clear();
    t.p.on_frame(50, nid(0x10), Msg{Msg::Card{card, std::nullopt}}.encode());
    t.h.pump(50);
    return only<Msg::Card>(t.h.msgs(nid(0x20), nid(0x30))).size();
  };
  EXPECT_EQ(to_p(card_v(5)), 1u);
  EXPECT_EQ(t.c.stage()->v, 5u);
  EXPECT_EQ(to_p(card_v(4)), 0u);
  EXPECT_EQ(t.p.stage()->v, 5u);
  // The same v with another body must pass, so the check on v refuses only smaller values.
  const auto same_v = card_v(5, {"q"});
  EXPECT_EQ(to_p(same_v), 1u);
  EXPECT_EQ(t.c.card(), same_v);
  // The body is that of v 9 but the signature belongs to v 8. The higher v does not help: p
  // verifies before it stores or forwards.
  auto forged = card_v(9);
  forged.s = card_v(8).s;
  EXPECT_EQ(to_p(forged), 0u);
  EXPECT_EQ(t.c.card(), same_v);
  // A card from anyone but the parent is not looked at.
  t.c.on_frame(60, nid(0x10), Msg{Msg::Card{card_v(7), std::nullopt}}.encode());
  EXPECT_EQ(t.c.stage()->v, 5u);
}

TEST(EdgeNode, InvitedIsReportedOnce) {
  EdgeNode s = source(0x10);
  auto cfg = config(0x20);
  // The event depends on this name appearing in a card, so a node without an identity of its own
  // could not be used here.
  cfg.identity = "alice";
  EdgeNode n = make(cfg);
  Hand h;
  h.add(s);
  h.add(n);
  n.join(0, {nid(0x10)});
  h.pump(0);
  EXPECT_TRUE(h.events(nid(0x20)).size() == 1);  // welcomed only
  // Both cards name alice and each is newer than the last, so both are accepted; just the first
  // gives an event.
  for (std::uint64_t v : {2, 3}) {
    n.on_frame(10 * v, nid(0x10),
               Msg{Msg::Card{card_v(v, {"bob", "alice"}), std::nullopt}}.encode());
  }
  h.pump(40);
  const auto evs = h.events(nid(0x20));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<EdgeEvent::Invited>(evs[1].kind));
}

TEST(EdgeNode, SetSourceReplacesTheCardOnlyWhenItsBodyChanged) {
  ThreeLevels t;
  t.h.clear();
  // Only the signature differs. Replacing the card for that would send it down the whole tree
  // again without any news in it.
  auto other_sig = card_v(1);
  other_sig.s = "AAAA";
  t.s.set_source(other_sig, {}, {}, {});
  t.h.pump(10);
  EXPECT_EQ(t.s.card()->s, card_v(1).s);  // same body: kept as it was
  EXPECT_TRUE(only<Msg::Card>(t.h.msgs(nid(0x10), "")).empty());

  // A body that cannot be parsed leaves the held card untouched.
  t.s.set_source({"not json", "x"}, {}, {}, {});
  EXPECT_EQ(t.s.card(), card_v(1));

  const edgewire::Card unsigned_card{R"({"h":"x","m":"meet","p":[],"v":3})", "AAAA"};
  t.s.set_source(unsigned_card, {}, {}, {});
  t.h.pump(20);
  EXPECT_EQ(t.s.card(), unsigned_card);  // not verified at the source
  EXPECT_EQ(t.s.stage()->v, 3u);
  EXPECT_EQ(only<Msg::Card>(t.h.msgs(nid(0x10), nid(0x20))).size(), 1u);
  EXPECT_EQ(t.p.card(), card_v(1));  // the child verifies, and drops it
}

TEST(EdgeNode, KeyIdsAddedAtTheSourceReachEveryDepth) {
  EdgeNode s = source(0x10);
  std::vector<EdgeNode> chain;
  // Hand keeps pointers into this vector. Without the reserve, a later push_back could move the
  // nodes and leave those pointers dangling.
  chain.reserve(4);
  Hand h;
  h.add(s);
  for (std::uint8_t i = 0; i < 4; ++i) {
    chain.push_back(make(0x20 + i));
    h.add(chain.back());
  }
  for (std::uint8_t i = 0; i < 4; ++i) {
    // The nodes join one after the other, with a pump each time, because a node can admit a child
    // only once it has a card of its own.
    chain[i].join(i, {i == 0 ? nid(0x10) : nid(0x20 + i - 1)});
    h.pump(i);
  }
  ASSERT_EQ(chain[3].depth(), 4u);
  EXPECT_EQ(chain[3].up(), (Ids{nid(0x22), nid(0x21), nid(0x20), nid(0x10)}));
  ASSERT_TRUE(edgewire::same_keys(chain[3].keys(), s.keys()));

  // Key id 1 joins epoch 2, whose key 0 is offered with other bytes; epochs 3 to 7
  // arrive.
  auto more = testing::sim_keys(3, 7, 2);
  // Key 0 of epoch 2 is already held, so these bytes must lose against the old ones; key 1 is new
  // and is added beside it.
  more[2].emplace(0, SecretBytes(Bytes(16, 0xEE)));
  more[2].emplace(1, SecretBytes(Bytes(16, 0xDD)));
  s.set_source(*s.card(), {}, std::move(more), {});
  h.pump(10);
  // Epochs 1 and 2 were held and 3 to 7 make seven, one more than the six that are kept, so 1
  // goes.
  EXPECT_EQ(s.epochs(), 6u);  // 2 to 7: the oldest pruned
  EXPECT_EQ(s.keys().begin()->first, 2);
  EXPECT_EQ(s.keys().at(2).size(), 2u);
  EXPECT_EQ(s.keys().at(2).at(0).view()[0], testing::sim_keys(2, 2).at(2).at(0).view()[0]);
  EXPECT_EQ(s.keys().at(2).at(1).view()[0], 0xDD);
  for (const auto& n : chain) EXPECT_TRUE(edgewire::same_keys(n.keys(), s.keys())) << n.config().me;

  // Nothing new: nothing goes down.
  h.clear();
  // These epochs arrived before, so the merge adds nothing and no Keys message may start down the
  // tree.
  s.set_source(*s.card(), {}, testing::sim_keys(3, 4, 2), {});
  h.pump(20);
  EXPECT_TRUE(only<Msg::Keys>(h.msgs("", "")).empty());
  // An epoch older than all six held is not news either.
  s.set_source(*s.card(), {}, testing::sim_keys(-5, -5), {});
  h.pump(30);
  EXPECT_TRUE(only<Msg::Keys>(h.msgs("", "")).empty());
}

TEST(EdgeNode, PeersGoOutOncePerChange) {
  EdgeNode s = source(0x10);
  // Each call drains the node, so it returns just the reports made since the call before it. The
  // messages drained along with them are dropped.
  const auto peers = [&] {
    std::vector<EdgeOut::Peers> out;
    for (const auto& o : s.drain()) {
      if (const auto* p = o.as<EdgeOut::Peers>()) out.push_back(*p);
    }
    return out;
  };
  EXPECT_TRUE(peers().empty());  // nothing yet
  s.on_frame(0, nid(0x20), hello_frame());
  auto p = peers();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].children, (std::vector<PeerChild>{{nid(0x20), Slot::Full, false}}));
  EXPECT_EQ(p[0].parent, std::nullopt);
  EXPECT_TRUE(peers().empty());
  s.on_frame(10, nid(0x20), Msg{Msg::Beat{false, 3}}.encode());  // spare alone is no change
  EXPECT_TRUE(peers().empty());
  // The lo flag changes what the child must be sent, so unlike spare it makes a new report.
  s.on_frame(20, nid(0x20), Msg{Msg::Beat{true, 3}}.encode());
  p = peers();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].children[0].lo);
  // A child that stops beating is gone after more than 3,500 ms.
  s.tick(3520);
  EXPECT_EQ(s.child_count(), 1u);
  EXPECT_TRUE(peers().empty());
  s.tick(4521);
  EXPECT_EQ(s.child_count(), 0u);
  p = peers();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].children.empty());
  // A bye from a child removes it at once.
  s.on_frame(5000, nid(0x21), hello_frame());
  s.on_frame(5001, nid(0x21), Msg{Msg::Bye{}}.encode());
  EXPECT_EQ(s.child_count(), 0u);
  // Hellos, beats and byes that were handled normally do not count as control bytes.
  EXPECT_EQ(s.ctl_bytes(), 0u);
}

// Leaving is final. The node says bye to its parent first and then to its child, and no later
// frame, tick, join or closed link makes it put out anything again.
TEST(EdgeNode, AfterLeaveOnlyTheByesRemain) {
  ThreeLevels t;
  (void)t.p.drain();
  t.p.leave();
  const auto outs = t.p.drain();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].as<EdgeOut::Send>()->to, nid(0x10));
  EXPECT_EQ(outs[1].as<EdgeOut::Send>()->to, nid(0x30));
  for (const auto& o : outs) {
    EXPECT_TRUE(Msg::decode(o.as<EdgeOut::Send>()->bytes, kMaxFrame)->as<Msg::Bye>());
  }
  t.p.on_frame(10, nid(0x40), hello_frame());
  t.p.on_frame(10, nid(0x10), Msg{Msg::Bye{}}.encode());
  // Far beyond the silence limit and the child timeout, so a node that still kept time would
  // report a failover here.
  t.p.tick(100000);
  t.p.join(100000, {nid(0x10)});
  t.p.link_closed(100000, nid(0x10));
  EXPECT_TRUE(t.p.drain().empty());
  EXPECT_EQ(t.p.parent_id(), nid(0x10));  // nothing is cleared
  // Child entries are still tidied up when their link closes, though without any output.
  t.p.link_closed(100000, nid(0x30));
  EXPECT_EQ(t.p.child_count(), 0u);
  // The children of a leaving node fail over as soon as the bye arrives.
  t.c.on_frame(20, nid(0x20), Msg{Msg::Bye{}}.encode());
  const auto c_outs = t.c.drain();
  ASSERT_FALSE(c_outs.empty());
  // The failover event leads the output, ahead of the hello to the next parent.
  EXPECT_EQ(*c_outs[0].as<EdgeEvent>(), (EdgeEvent{EdgeEvent::Failover{nid(0x20)}}));
}

TEST(EdgeNode, AudioSlotChildLooksForABetterParentEvery4s) {
  EdgeNode first = source(0x12, 10000, {nid(0x10)});
  EdgeNode src = source(0x10, 100);  // room for failing-over audio children only
  auto cfg = config(0x20);
  // The host is an id that is not in the Hand. Its hellos are recorded but not answered, which
  // lets the test count them.
  cfg.host_id = nid(0x11);
  EdgeNode n = make(cfg);
  Hand h;
  h.add(first);
  h.add(src);
  h.add(n);
  // The redirect this leaves in src is delivered by the next pump, while n is asking 0x12. It must
  // not count as a refusal by 0x10, or the failover below would pass that standby over.
  src.on_frame(0, nid(0x20), hello_frame());  // not failing over: redirected
  EXPECT_EQ(src.child_count(), 0u);
  n.join(0, {nid(0x12)});
  h.pump(0);
  ASSERT_EQ(n.sb(), Ids{nid(0x10)});
  h.nodes.erase(nid(0x12));
  n.link_closed(10, nid(0x12));  // fails over to its standby
  h.pump(10);
  ASSERT_EQ(n.parent_id(), nid(0x10));
  ASSERT_TRUE(n.parent_audio());
  h.clear();

  const auto upgrade_hellos = [&](std::uint64_t now) {
    // The ticks are seconds apart. Without this call n would drop its parent for silence, and the
    // search for a better one would never be seen.
    n.heard_from_parent(nid(0x10), now);
    n.tick(now);
    h.pump(now);
    auto m = only<Msg::Hello>(h.msgs(nid(0x20), nid(0x11)));
    h.clear();
    return m;
  };
  EXPECT_TRUE(upgrade_hellos(4000).empty());
  // The search starts after more than 4,000 ms: at 4,001, and again at 8,002 but not at 8,001.
  const auto hellos = upgrade_hellos(4001);
  ASSERT_EQ(hellos.size(), 1u);  // the host: no standbys, no grandparent
  // Without the failover flag, a node that has just audio room refuses, so a move can only lead to
  // a better slot.
  EXPECT_FALSE(hellos[0].fo);
  EXPECT_TRUE(upgrade_hellos(4901).empty());  // it timed out; the parent is kept
  EXPECT_EQ(n.parent_id(), nid(0x10));
  EXPECT_FALSE(n.searching());
  EXPECT_TRUE(upgrade_hellos(8001).empty());
  EXPECT_EQ(upgrade_hellos(8002).size(), 1u);
}

// A closed link ends the attempt at once, without waiting out the 900 ms. A close from a peer that
// is not being tried changes nothing.
TEST(EdgeNode, ClosedLinkToTheCurrentCandidateMovesOn) {
  EdgeNode m = make(0x30);
  m.join(0, {nid(0x41), nid(0x42)});
  (void)m.drain();
  m.link_closed(5, nid(0x99));
  EXPECT_TRUE(m.drain().empty());
  m.link_closed(5, nid(0x41));
  const auto outs = sends_in(m.drain());
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].as<EdgeOut::Send>()->to, nid(0x42));
  EXPECT_EQ(m.current(), nid(0x42));
}

TEST(EdgeNode, StateBytesCountsKeysCardListsAndChildren) {
  EdgeNode s = source(0x10);
  const auto card = card_v(1);
  // The source holds two epochs, which count 36 each, plus both strings of the card.
  EXPECT_EQ(s.state_bytes(), 36 * 2 + card.c.size() + card.s.size());
  s.on_frame(0, nid(0x20), hello_frame());
  // The child adds 64, the length of its id: 32 bytes written as hex.
  EXPECT_EQ(s.state_bytes(), 36 * 2 + card.c.size() + card.s.size() + 64);
}

}  // namespace
}  // namespace wxr::calls::edgenode
