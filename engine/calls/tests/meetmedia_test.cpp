/*
 * Exercises a single MeetMedia object from both sides: packets enter through a real loopback
 * socket or originate(), and peers' datagrams through on_datagram. What the object sends to peers
 * is held as jobs in a recording poster until run() plays them into a recording client, while
 * media for the local user is read back from a fake front-end socket. Most tests set peers and
 * keys first, feed hand-built packets, then compare output and counters. Tables drive the jitter
 * buffer and the replay window directly. The last tests cover closing, socket errors, a full
 * receiver and concurrent control calls.
 */
#include "calls/meetmedia.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "calls/testing/media_fakes.h"

namespace wxr::calls::meetmedia {
namespace {

using testing::eventually;
using testing::FrontEnd;
using testing::RecordingClient;
using testing::RecordingPoster;

using testing::pid;

// An origin is the first 8 bytes of a peer id, the form in which it opens every datagram.
OriginId oid(const PeerId& p) {
  OriginId o;
  std::copy_n(p.begin(), 8, o.begin());
  return o;
}

const PeerId kSelf = pid(0x01);
const PeerId kP1 = pid(0xB1), kP2 = pid(0xB2), kP3 = pid(0xB3), kStranger = pid(0xEE);
const OriginId kX = oid(pid(0xA1)), kY = oid(pid(0xA2));
const Bytes kBase = Bytes(16, 0x42);

// The front-end's format: a big-endian sequence number, kind, layer, then the payload. The size is
// 6 + payload, so fe_packet(2, 1128) makes 1,134 bytes.
Bytes fe_packet(std::uint32_t seq, std::size_t payload, std::uint8_t kind = 1,
                std::uint8_t layer = 0, std::uint8_t fill = 0x5A) {
  Bytes p = {static_cast<std::uint8_t>(seq >> 24),
             static_cast<std::uint8_t>(seq >> 16),
             static_cast<std::uint8_t>(seq >> 8),
             static_cast<std::uint8_t>(seq),
             kind,
             layer};
  p.insert(p.end(), payload, fill);
  return p;
}

// A datagram as another origin's engine builds it.
struct Sealer {
  // A null key leaves the payload in plain form and a null id leaves the datagram unsigned. Both
  // are borrowed and must outlive the call to datagram().
  const sframe::SFrameKey* key = nullptr;
  std::uint64_t kid = 0;
  const util::Identity* id = nullptr;
};
Bytes datagram(const OriginId& o, std::uint32_t seq, ByteView payload, Sealer s = {},
               std::uint64_t ctr = 0, std::uint8_t kind = 1) {
  Bytes d(o.begin(), o.end());
  const Bytes h = fe_packet(seq, 0, kind);
  d.insert(d.end(), h.begin(), h.end());
  if (s.key) {
    const Bytes f = s.key->encrypt(s.kid, ctr, payload);
    d.insert(d.end(), f.begin(), f.end());
  } else {
    d.insert(d.end(), payload.begin(), payload.end());
  }
  // Signing comes last because it works on the finished datagram, header and sealed payload
  // included.
  if (s.id) mediasig::sign_packet(*s.id, d);
  return d;
}

// The SFrame header follows the 14 bytes of origin and packet header. The decoded result is used
// unchecked, so pass only sealed datagrams.
std::uint64_t ctr_of(const Bytes& d) { return sframe::decode_header(ByteView(d).subspan(14))->ctr; }

PeerSet all_of(std::initializer_list<PeerId> ids) {
  PeerSet s;
  for (const auto& i : ids) s[i] = Nbr{};
  return s;
}

class MeetMediaTest : public ::testing::Test {
 protected:
  void SetUp() override { m = open(); }
  // Every object opened in a test shares the fixture's poster and ledger, so send counters carry
  // over when a test closes m and opens it again.
  std::shared_ptr<MeetMedia> open(const PeerId& self = kSelf) {
    auto r = MeetMedia::open(rt.executor(), poster, self, ledger);
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // Pins fe as the front-end with the bridge's hello.
  void pin(const FrontEnd& fe) {
    fe.send(m->port(), Bytes{0x00});
    // The runtime reads the hello at its own pace; media delivered before the address is known
    // would have nowhere to go.
    ASSERT_TRUE(eventually([&] { return m->front_end().has_value(); }));
  }
  // Plays the queued jobs and returns one entry per datagram and peer, in sending order. A second
  // call returns only what was posted in between.
  std::vector<testing::Sent> run() {
    RecordingClient c;
    poster->run(c);
    return c.sent;
  }

  // Members are destroyed in reverse order, so m goes first and the runtime it works on goes last.
  runtime::Runtime rt{"mm-test"};
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  std::shared_ptr<CtrLedger> ledger = std::make_shared<CtrLedger>();
  std::shared_ptr<MeetMedia> m;
};

// ---------------------------------------------------------------------------------
// The reader.

TEST_F(MeetMediaTest, ReaderLengthsAndOneJobPerFanOut) {
  m->set_tx_key(kBase, 0, std::nullopt);
  m->set_peers(all_of({kP1, kP2}));
  FrontEnd fe;
  // One byte short of the 6-byte header. This packet and the next must leave no job; since
  // sequence 3 turns up first below, both were dropped.
  fe.send(m->port(), Bytes(5, 1));
  fe.send(m->port(), fe_packet(2, 1128));  // 1,134 bytes
  fe.send(m->port(), fe_packet(3, 0));     // 6 bytes: an empty payload
  ASSERT_TRUE(poster->wait_for(1));
  fe.send(m->port(), fe_packet(4, 1127));  // 1,133 bytes, the largest taken
  ASSERT_TRUE(poster->wait_for(2));
  const auto sent = run();
  ASSERT_EQ(sent.size(), 4u);  // two jobs, each to both peers
  EXPECT_EQ(sent[0].datagram[11], 3);
  // 14 bytes of header, 1 of SFrame header (KID 0 and CTR 0 fit inside it) and a 16-byte tag
  // around an empty payload.
  EXPECT_EQ(sent[0].datagram.size(), 14u + 1 + 16);
  // Entries 0 and 1 are the first job's two peers, so index 2 begins the second job.
  EXPECT_EQ(sent[2].datagram[11], 4);
  EXPECT_EQ(sent[2].datagram.size(), 14u + 1 + 1127 + 16);
  // Counts datagrams, not packets: two packets to two peers.
  EXPECT_EQ(m->stats().sent, 4u);
}

TEST_F(MeetMediaTest, ReaderPinsTheFirstSourceUntilReopened) {
  m->set_tx_key(kBase, 0, std::nullopt);
  m->set_peers(all_of({kP1}));
  FrontEnd first, second;
  first.send(m->port(), Bytes{0x00});                    // the hello: pins, sends nothing
  second.send(m->port(), fe_packet(1, 10, 1, 0, 0x22));  // another local process
  first.send(m->port(), fe_packet(2, 10, 1, 0, 0x11));
  // Only one job may appear. The other source's packet was sent earlier, so had it been taken,
  // sequence 1 would be the first entry.
  ASSERT_TRUE(poster->wait_for(1));
  auto sent = run();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].datagram[11], 2);
  EXPECT_EQ(m->front_end()->port, first.port());

  // Media from a peer goes to the pinned address only.
  m->on_datagram(*poster, kP1, datagram(kX, 7, Bytes(3, 0x77)));
  ASSERT_TRUE(first.recv());
  EXPECT_FALSE(second.recv(std::chrono::milliseconds(50)));

  // A reopened object may be pinned by another source.
  m.reset();
  m = open();
  // Keys and peers belong to the object, so the new one needs them again.
  m->set_tx_key(kBase, 0, std::nullopt);
  m->set_peers(all_of({kP1}));
  // No hello this time: a media packet pins its source and is itself sent on.
  second.send(m->port(), fe_packet(3, 10));
  ASSERT_TRUE(poster->wait_for(1));
  EXPECT_EQ(m->front_end()->port, second.port());
}

// ---------------------------------------------------------------------------------
// Sending.

TEST_F(MeetMediaTest, NoSendKeyDropsOwnPacketsButStillRelays) {
  m->set_peers(all_of({kP1, kP2}));
  m->originate(fe_packet(1, 20));
  EXPECT_EQ(poster->pending(), 0u);
  EXPECT_EQ(m->stats().no_key, 1u);
  EXPECT_EQ(m->stats().sent, 0u);
  // Relaying needs no key of our own, because the payload passes on as its origin built it. Only
  // P2 gets it, as P1 was the one that delivered it.
  m->on_datagram(*poster, kP1, datagram(kX, 1, Bytes(20, 3)));
  const auto sent = run();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer, kP2);
  EXPECT_EQ(sent[0].tag, 10);
}

TEST_F(MeetMediaTest, FanOutRules) {
  const OriginId own = oid(kSelf);
  // One peer for each kind of subscription. The ids ascend, and the expected targets are listed in
  // the same order because the comparison respects order.
  const PeerId all = pid(0xC0), none = pid(0xC1), mine = pid(0xC2), low = pid(0xC3),
               mute = pid(0xC4);
  PeerSet peers;
  peers[all] = Nbr{};
  // An empty tile set refuses video from every origin but not audio, while nullopt, used below,
  // accepts every origin.
  peers[none] = Nbr{.tiles = std::set<OriginId>{}, .max_layer = 255};
  peers[mine] = Nbr{.tiles = std::set<OriginId>{own, kX}, .max_layer = 255};
  peers[low] = Nbr{.tiles = std::nullopt, .max_layer = 0};
  peers[mute] = Nbr{.tiles = std::nullopt, .max_layer = 255, .audio = false};
  m->set_peers(peers);
  m->set_tx_key(kBase, 0, std::nullopt);
  struct Case {
    const char* name;
    bool relayed;  // from `all`, which is then skipped uncounted
    const OriginId* origin;
    std::uint8_t kind, layer;
    std::vector<PeerId> targets;
    std::uint64_t filtered;
  };
  // Kind 0 is audio and passes the tile and layer limits: layer 9 still reaches `low`, and only
  // `mute` refuses it. Video needs both to match: Y at layer 1 is refused by `none` and `mine` for
  // the tile and by `low` for the layer, three filtered, which leaves `mute`.
  const std::vector<Case> cases = {
      {"own audio", false, &own, 0, 0, {all, none, mine, low}, 1},
      {"own video layer 0", false, &own, 1, 0, {all, mine, low, mute}, 1},
      {"own video layer 1", false, &own, 2, 1, {all, mine, mute}, 2},
      {"relayed video of X", true, &kX, 1, 0, {mine, low, mute}, 1},
      {"relayed video of Y", true, &kY, 1, 1, {mute}, 3},
      {"relayed audio", true, &kY, 0, 9, {none, mine, low}, 1},
  };
  // Rises across all cases, so that no relayed datagram repeats an origin and sequence pair and
  // gets dropped as a duplicate.
  std::uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stats before = m->stats();
    if (c.relayed) {
      Bytes d = datagram(*c.origin, ++seq, Bytes(4, 1), {}, 0, c.kind);
      // The builder always writes layer 0. Patching the byte afterwards works because these
      // datagrams carry no signature.
      d[13] = c.layer;
      m->on_datagram(*poster, all, d);
    } else {
      m->originate(fe_packet(++seq, 4, c.kind, c.layer));
    }
    EXPECT_EQ(poster->pending(), c.targets.empty() ? 0u : 1u);
    std::vector<PeerId> got;
    for (const auto& s : run()) got.push_back(s.peer);
    EXPECT_EQ(got, c.targets);
    const Stats after = m->stats();
    EXPECT_EQ(after.filtered - before.filtered, c.filtered);
    // Own packets count in sent and relayed ones in forwarded, so one of the two must stay
    // unchanged in each case.
    EXPECT_EQ(after.sent - before.sent, c.relayed ? 0 : c.targets.size());
    EXPECT_EQ(after.forwarded - before.forwarded, c.relayed ? c.targets.size() : 0);
  }
}

TEST_F(MeetMediaTest, FrontEndCannotSetTheSignedFlag) {
  m->set_peers(all_of({kP1}));
  m->set_tx_key(kBase, 0, std::nullopt);
  // The top bit of the kind byte marks a signed datagram. No signing identity is set here, so 0x81
  // has to leave as 0x01.
  m->originate(fe_packet(1, 100, 0x81));
  const auto sent = run();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].datagram[12], 0x01);
}

// ---------------------------------------------------------------------------------
// Receiving.

TEST_F(MeetMediaTest, ReceiveOrderOfChecks) {
  FrontEnd fe;
  // With a front-end pinned, silence on its socket below means that the packets were refused, not
  // that there was no address to send to.
  pin(fe);
  m->on_datagram(*poster, kP1, datagram(kX, 1, Bytes(5, 1)));  // before any peer set
  EXPECT_FALSE(m->last_heard(kP1));
  m->set_peers(all_of({kP1, kP2}));
  m->on_datagram(*poster, kStranger, datagram(kX, 2, Bytes(5, 1)));
  EXPECT_FALSE(m->last_heard(kStranger));
  // One byte short of the 14-byte header.
  m->on_datagram(*poster, kP1, Bytes(13, 0));  // too short: not even heard
  EXPECT_FALSE(m->last_heard(kP1));
  // The echo comes from a valid peer, so that peer counts as heard, yet its packet is neither
  // relayed to P2 nor shown to the front-end.
  m->on_datagram(*poster, kP1, datagram(oid(kSelf), 3, Bytes(5, 1)));  // an echo
  EXPECT_TRUE(m->last_heard(kP1));
  EXPECT_EQ(poster->pending(), 0u);
  EXPECT_FALSE(fe.recv(std::chrono::milliseconds(20)));

  // Leaving the set forgets when a peer was heard.
  m->set_peers(all_of({kP2}));
  EXPECT_FALSE(m->last_heard(kP1));
  // One for each on_datagram call above, whatever became of the packet; the hello is not counted.
  EXPECT_EQ(m->stats().hot_packets, 4u);
}

TEST_F(MeetMediaTest, CardOutcomesLandInTheirCounters) {
  FrontEnd fe;
  pin(fe);
  m->set_peers(all_of({kP1}));
  const auto sender = util::Identity::from_seed(Bytes(32, 7));
  const auto other = util::Identity::from_seed(Bytes(32, 8));
  // KID 0x500 belongs to card number 5 and 0x600 does not, since the card's number is compared
  // with the KID above its low 8 bits.
  const auto key = sframe::SFrameKey::derive(kBase, 0x500);
  const auto wrong = sframe::SFrameKey::derive(kBase, 0x600);
  mediasig::MediaCard cards;
  cards.put(kX, mediasig::Card{5, sender.public_key()});
  m->set_card(cards);

  Bytes malformed(kX.begin(), kX.end());  // signed, but no SFrame header
  // Grows the 8-byte origin to a bare header with zeroed fields. Nothing but the signature will
  // follow it, so there is no SFrame header to read a KID from.
  malformed.resize(14);
  malformed[11] = 9;
  malformed[12] = 1;
  mediasig::sign_packet(sender, malformed);
  struct Case {
    const char* name;
    Bytes d;
    std::uint64_t Stats::*counter;
  };
  // Every sequence number is different, so no case ends as a duplicate. The valid packet comes
  // last with 5: had the malformed one, numbered 9, entered the jitter buffer, 5 would be late and
  // not delivered.
  const std::vector<Case> cases = {
      {"no card", datagram(kY, 1, Bytes(8, 1), {&key, 0x500, &sender}), &Stats::card_unknown},
      {"unsigned", datagram(kX, 2, Bytes(8, 1), {&key, 0x500}), &Stats::card_unsigned},
      {"malformed", malformed, &Stats::card_unsigned},
      {"bad signature", datagram(kX, 3, Bytes(8, 1), {&key, 0x500, &other}), &Stats::card_bad_sig},
      {"wrong KID", datagram(kX, 4, Bytes(8, 1), {&wrong, 0x600, &sender}), &Stats::card_kid},
      {"valid", datagram(kX, 5, Bytes(8, 1), {&key, 0x500, &sender}), &Stats::delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stats before = m->stats();
    m->on_datagram(*poster, kP1, c.d);
    EXPECT_EQ(m->stats().*c.counter - before.*c.counter, 1u);
  }
  const auto got = fe.recv();
  ASSERT_TRUE(got);
  // The first packet to arrive is the valid one, so none of the rejected ones got through.
  EXPECT_EQ((*got)[11], 5);
  EXPECT_EQ((*got)[12], 0x01);  // flag cleared, signature gone
  // Still sealed, as no receive key is set: header, 1 + 2 bytes of SFrame header for KID 0x500, 8
  // of payload and a 16-byte tag.
  EXPECT_EQ(got->size(), 14u + 1 + 2 + 8 + 16);
}

TEST_F(MeetMediaTest, WithoutCardsSignedAndUnsignedPassAlike) {
  FrontEnd fe;
  pin(fe);
  m->set_peers(all_of({kP1}));
  const auto id = util::Identity::from_seed(Bytes(32, 7));
  const Bytes payload(30, 0x44);
  m->on_datagram(*poster, kP1, datagram(kX, 1, payload));
  m->on_datagram(*poster, kP1, datagram(kX, 2, payload, {nullptr, 0, &id}));
  const auto a = fe.recv(), b = fe.recv();
  ASSERT_TRUE(a && b);
  // Compared from the kind byte on, because the sequence numbers before it differ. The equal rest
  // shows that the signature and its flag were removed.
  EXPECT_EQ(Bytes(a->begin() + 12, a->end()), Bytes(b->begin() + 12, b->end()));
  EXPECT_EQ(m->stats().delivered, 2u);
}

TEST_F(MeetMediaTest, DuplicatesAndTheSeenWindow) {
  FrontEnd fe;
  pin(fe);
  m->set_peers(all_of({kP1, kP2, kP3}));
  const Bytes d = datagram(kX, 0, Bytes(10, 9));
  m->on_datagram(*poster, kP1, d);
  // The same origin and sequence from another peer is a duplicate, even though that peer sends it
  // for the first time.
  m->on_datagram(*poster, kP2, d);
  auto sent = run();
  ASSERT_EQ(sent.size(), 2u);  // relayed once, to P2 and P3
  EXPECT_EQ(m->stats().dup, 1u);
  EXPECT_EQ(m->stats().delivered, 1u);
  ASSERT_TRUE(fe.recv());

  // All origins share one window of kSeenPairs entries, so that many packets from Y push out X's
  // pair.
  for (std::uint32_t s = 1; s <= kSeenPairs; ++s) m->on_datagram(*poster, kP1, datagram(kY, s, {}));
  // Throws away the relays queued by the loop, so that the last count covers the repeated datagram
  // alone.
  poster->take();
  m->on_datagram(*poster, kP1, d);  // (X, 0) has left the window
  EXPECT_EQ(m->stats().dup, 1u);
  EXPECT_EQ(run().size(), 2u);
}

// ---------------------------------------------------------------------------------
// The jitter buffer and the replay window.

TEST(MeetMediaJitter, PushTable) {
  // `released` lists what this push hands out. `reordered` marks a number that came ahead of the
  // expected one, even when that same push ends the wait; `skipped` counts the numbers given up.
  struct Step {
    std::uint32_t seq;
    std::vector<std::uint32_t> released;
    bool reordered = false;
    std::uint64_t skipped = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // After 0 the buffer expects 1. Numbers 2 to 9 are eight waiting packets, and 10 makes it give
  // up on 1 and release all nine. With 5 to 13 the same happens, but 1 to 4 are given up, so
  // skipped is 4.
  const std::vector<Case> cases = {
      {"reorder then late", {{10, {10}}, {12, {}, true}, {11, {11, 12}}, {9, {}}}},
      {"a gap given up after nine stored",
       {{0, {0}},
        {2, {}, true},
        {3, {}, true},
        {4, {}, true},
        {5, {}, true},
        {6, {}, true},
        {7, {}, true},
        {8, {}, true},
        {9, {}, true},
        {10, {2, 3, 4, 5, 6, 7, 8, 9, 10}, true, 1},
        {1, {}}}},
      {"a wider gap",
       {{0, {0}},
        {5, {}, true},
        {6, {}, true},
        {7, {}, true},
        {8, {}, true},
        {9, {}, true},
        {10, {}, true},
        {11, {}, true},
        {12, {}, true},
        {13, {5, 6, 7, 8, 9, 10, 11, 12, 13}, true, 4}}},
      {"wrap", {{kMax - 1, {kMax - 1}}, {kMax, {kMax}}, {0, {0}}, {1, {1}}}},
      {"reordered across the wrap", {{kMax, {kMax}}, {1, {}, true}, {0, {0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Jitter j;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.seq);
      Bytes p(4);
      // The payload carries its own sequence number, so the released buffers show which packets
      // came out and in what order.
      std::memcpy(p.data(), &s.seq, 4);
      const Jitter::Pushed out = j.push(s.seq, p);
      std::vector<std::uint32_t> got;
      for (const Bytes& b : out.released) {
        std::uint32_t v;
        std::memcpy(&v, b.data(), 4);
        got.push_back(v);
      }
      EXPECT_EQ(got, s.released);
      EXPECT_EQ(out.reordered, s.reordered);
      EXPECT_EQ(out.skipped, s.skipped);
      // Checked after each push: the packet that would take the last place triggers a release
      // instead of being stored.
      EXPECT_LE(j.stored(), kJitterDepth - 1);
    }
  }
}

TEST(MeetMediaJitter, RestartTable) {
  struct Case {
    const char* name;
    std::uint32_t newest, seq;
    bool taken;
  };
  // The distance behind the newest number is taken modulo 2^32, and more than 32,768 means a
  // restart. From 50,000, 17,232 is late and 17,231 restarts. In the last case 100 lies 40,101
  // ahead of the number pushed, counted across the wrap.
  const std::vector<Case> cases = {
      {"restart at 0 after 50,000", 50000, 0, true},
      {"40,000 behind", 50000, 10000, true},
      {"32,769 behind", 50000, 50000 - 32769, true},
      {"32,768 behind is late", 50000, 50000 - 32768, false},
      {"100 behind is late", 50000, 49900, false},
      {"across the wrap", 100, 4294967295u - 40000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Jitter j;
    ASSERT_EQ(j.push(c.newest, Bytes{1}).released.size(), 1u);
    const auto out = j.push(c.seq, Bytes{2});
    EXPECT_EQ(out.released.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(out.restarted, c.taken);
    if (c.taken) {
      // The next number must come out at once, which shows that the buffer now follows the new
      // numbering.
      EXPECT_EQ(j.push(c.seq + 1, Bytes{3}).released.size(), 1u);
    }
  }
}

TEST(MeetMediaReplay, WindowTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> steps;
  };
  // The window spans 128 counters, the highest included. After 1000, 873 is 127 behind and taken
  // once, while 872 is 128 behind and refused although never seen. After a jump from 0 to 128, 1
  // is still taken and 0 is too old.
  const std::vector<Case> cases = {
      {"distance 127 and 128", {{1000, true}, {873, true}, {872, false}, {873, false}}},
      {"a repeat", {{5, true}, {5, false}, {6, true}, {5, false}, {4, true}}},
      {"a jump of exactly 128 clears",
       {{0, true}, {128, true}, {1, true}, {0, false}, {128, false}}},
      {"a jump of more clears", {{10, true}, {11, true}, {1000, true}, {999, true}, {11, false}}},
      {"shifted bits stay",
       {{10, true}, {9, true}, {20, true}, {9, false}, {10, false}, {8, true}}},
      {"64 apart", {{0, true}, {64, true}, {0, false}, {1, true}, {65, true}, {1, false}}},
      {"top of the range",
       {{std::numeric_limits<std::uint64_t>::max() - 1, true},
        {std::numeric_limits<std::uint64_t>::max(), true},
        {std::numeric_limits<std::uint64_t>::max() - 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    // The steps share one window and build on each other, so their order within a case matters.
    for (const auto& [ctr, ok] : c.steps) EXPECT_EQ(w.accept(ctr), ok) << ctr;
  }
}

TEST_F(MeetMediaTest, ReceiveKeysReplayAndReplacement) {
  FrontEnd fe;
  pin(fe);
  m->set_peers(all_of({kP1}));
  const auto key = sframe::SFrameKey::derive(kBase, 3);
  const std::vector<RxKey> keys = {{kX, kBase, 3}};
  m->set_rx_keys(keys);
  const Bytes payload = {1, 2, 3, 4, 5};
  m->on_datagram(*poster, kP1, datagram(kX, 1, payload, {&key, 3}, 5));
  const auto got = fe.recv();
  ASSERT_TRUE(got);
  // With a matching key the front-end gets plain text: the SFrame header and the tag are gone.
  EXPECT_EQ(Bytes(got->begin() + 14, got->end()), payload);
  // A new sequence number gets it past the duplicate check, so the repeated CTR is what stops it.
  m->on_datagram(*poster, kP1, datagram(kX, 2, payload, {&key, 3}, 5));  // CTR 5 again
  EXPECT_EQ(m->stats().replayed, 1u);
  Bytes torn = datagram(kX, 3, payload, {&key, 3}, 6);
  // The last byte belongs to the authentication tag, so changing one bit makes decryption fail
  // although KID and CTR are valid.
  torn.back() ^= 1;
  m->on_datagram(*poster, kP1, torn);
  EXPECT_EQ(m->stats().decrypt_fail, 1u);

  m->set_rx_keys(keys);  // the same key: a fresh window
  m->on_datagram(*poster, kP1, datagram(kX, 4, payload, {&key, 3}, 5));
  EXPECT_EQ(m->stats().replayed, 1u);
  EXPECT_EQ(m->stats().delivered, 2u);
  ASSERT_TRUE(fe.recv());
}

// ---------------------------------------------------------------------------------
// Faults that the object itself must not have.

TEST_F(MeetMediaTest, SendCountersNeverRepeat) {
  m->set_peers(all_of({kP1}));
  const Bytes other(16, 0x43);
  // Sends one packet and returns the CTR it was sealed with. If nothing was sent it returns the
  // largest value, which matches no expectation below.
  auto send_ctr = [&] {
    m->originate(fe_packet(1, 4));
    const auto sent = run();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? ~0ull : ctr_of(sent[0].datagram);
  };
  // The counter belongs to the pair of base key and KID. Sealing twice with the same pair and CTR
  // would repeat a nonce, so coming back to an earlier pair goes on with 3 instead of starting at
  // 0.
  m->set_tx_key(kBase, 1, std::nullopt);
  EXPECT_EQ(send_ctr(), 0u);
  EXPECT_EQ(send_ctr(), 1u);
  m->set_tx_key(kBase, 1, std::nullopt);  // installed again
  EXPECT_EQ(send_ctr(), 2u);
  m->set_tx_key(other, 1, std::nullopt);  // a new key
  EXPECT_EQ(send_ctr(), 0u);
  m->set_tx_key(kBase, 2, std::nullopt);  // a new KID
  EXPECT_EQ(send_ctr(), 0u);
  m->set_tx_key(kBase, 1, std::nullopt);
  EXPECT_EQ(send_ctr(), 3u);

  m.reset();  // close and reopen on the same ledger
  // The new object knows nothing of earlier sends; the count survives in the ledger, which the
  // fixture holds.
  m = open();
  m->set_peers(all_of({kP1}));
  m->set_tx_key(kBase, 1, std::nullopt);
  EXPECT_EQ(send_ctr(), 4u);
}

TEST(MeetMediaLedger, HoldsAtMost64Keys) {
  CtrLedger l;
  const auto first = l.counter(Bytes{0}, 0);
  first->store(9);
  // A second lookup reaches the same counter, so the value stored through the first handle shows
  // up here.
  EXPECT_EQ(l.counter(Bytes{0}, 0)->load(), 9u);
  EXPECT_EQ(l.counter(Bytes{0}, 1)->load(), 0u);  // KID is part of the key
  // Together with the two entries above this asks for kMaxEntries + 2 different keys, so older
  // ones must make room.
  for (std::uint8_t i = 1; i <= CtrLedger::kMaxEntries; ++i) (void)l.counter(Bytes{i}, 0);
  EXPECT_EQ(l.size(), CtrLedger::kMaxEntries);
  EXPECT_EQ(l.counter(Bytes{0}, 1)->load(), 0u);
}

TEST_F(MeetMediaTest, SignedDatagramsThatDoNotFitAreDropped) {
  m->set_peers(all_of({kP1}));
  EXPECT_EQ(m->max_payload(), kMaxPayload);
  const std::uint64_t kid = 0x10000;
  // One byte plus three for the KID; a CTR this small fits in the first byte.
  ASSERT_EQ(sframe::encode_header(kid, 1).size(), 4u);
  m->set_tx_key(kBase, kid, util::Identity::from_seed(Bytes(32, 3)));
  EXPECT_EQ(m->max_payload(), 1063u);
  // More than max_payload() and still accepted: that limit reserves the longest SFrame header, 17
  // bytes, but this one takes 4. The 13 spare bytes make 1,063 + 13 = 1,076 the exact fit.
  m->originate(fe_packet(1, 1076));
  auto sent = run();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].datagram.size(), kMaxDatagram);
  // One byte over the exact fit: the packet is dropped whole before any job is posted.
  m->originate(fe_packet(2, 1077));
  EXPECT_EQ(poster->pending(), 0u);
  EXPECT_EQ(m->stats().oversize, 1u);
  EXPECT_EQ(m->stats().sent, 1u);

  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // KID and CTR pairs that take the SFrame header from its shortest to its longest form. A payload
  // of max_payload() has to fit with each of them.
  for (const auto& [k, c] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0}, {7, 7}, {255, 1ull << 20}, {top, top - 1}, {top >> 1, top >> 1}}) {
    SCOPED_TRACE(k);
    // Setting the ledger's counter makes the next packet use exactly this CTR.
    ledger->counter(kBase, k)->store(c);
    m->set_tx_key(kBase, k, util::Identity::from_seed(Bytes(32, 3)));
    m->originate(fe_packet(3, m->max_payload()));
    sent = run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].datagram.size(), kMaxDatagram);
    EXPECT_EQ(ctr_of(sent[0].datagram), c);
  }
  EXPECT_EQ(sframe::encode_header(top, top).size(), sframe::kMaxHeaderLen);
}

TEST_F(MeetMediaTest, RestartedSenderIsHeardAgain) {
  FrontEnd fe;
  pin(fe);
  m->set_peers(all_of({kP1}));
  // Returns how many packets this one datagram released to the front-end: 0 when it is late or has
  // to wait.
  auto feed = [&](std::uint32_t seq) {
    const std::uint64_t before = m->stats().delivered;
    m->on_datagram(*poster, kP1, datagram(kX, seq, Bytes(2, 1)));
    return m->stats().delivered - before;
  };
  ASSERT_EQ(feed(50'000), 1u);
  EXPECT_EQ(feed(49'900), 0u);  // 100 behind: late
  EXPECT_EQ(feed(10'000), 1u);  // 40,000 behind: a restart, taken at once
  EXPECT_EQ(feed(10'001), 1u);
  EXPECT_EQ(feed(0), 0u);  // now 10,001 is the newest
  fe.drain();
}

// A reloaded sender page: sequence and CTR both start again at 0, with (X, 0) still
// among the seen pairs and the buffer waiting for 5.
TEST_F(MeetMediaTest, RestartedSenderAfterNewReceiveKeys) {
  FrontEnd fe;
  pin(fe);
  m->set_peers(all_of({kP1}));
  const auto key = sframe::SFrameKey::derive(kBase, 0);
  const std::vector<RxKey> keys = {{kX, kBase, 0}};
  m->set_rx_keys(keys);
  // CTR and sequence run together, as they do for a page that starts both at 0.
  for (std::uint32_t s = 0; s < 5; ++s) {
    m->on_datagram(*poster, kP1, datagram(kX, s, Bytes(2, 1), {&key, 0}, s));
  }
  ASSERT_EQ(m->stats().delivered, 5u);
  m->on_datagram(*poster, kP1, datagram(kX, 0, Bytes(2, 1), {&key, 0}, 0));
  EXPECT_EQ(m->stats().dup, 1u);
  // Installing keys must clear three memories at once. Otherwise the new packet 0 would be stopped
  // as a seen pair, as late behind 4, or as a replay of CTR 0.
  m->set_rx_keys(keys);
  m->on_datagram(*poster, kP1, datagram(kX, 0, Bytes(2, 1), {&key, 0}, 0));
  m->on_datagram(*poster, kP1, datagram(kX, 1, Bytes(2, 1), {&key, 0}, 1));
  EXPECT_EQ(m->stats().delivered, 7u);
  EXPECT_EQ(m->stats().dup, 1u);
  EXPECT_EQ(m->stats().replayed, 0u);
  fe.drain();
}

TEST_F(MeetMediaTest, At256JitterBuffersTheOldestGoes) {
  FrontEnd fe;
  // With one other origin fewer than the limit, all buffers fit, the first included. With as many
  // others as the limit there is one too many, and the first has to go.
  for (const std::size_t others : {kMaxJitterBuffers - 1, kMaxJitterBuffers}) {
    SCOPED_TRACE(others);
    m = open();
    pin(fe);
    m->set_peers(all_of({kP1}));
    const OriginId first = {0xF0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(others & 1)};
    m->on_datagram(*poster, kP1, datagram(first, 10, {}));
    m->on_datagram(*poster, kP1, datagram(first, 12, {}));  // waits for 11
    for (std::size_t i = 0; i < others; ++i) {
      // The index fills two bytes, because 256 or more origins could not be told apart by one.
      const OriginId o = {
          0xF1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      m->on_datagram(*poster, kP1, datagram(o, 1, {}));
    }
    // Taken after the loop, so the difference shows only what packet 13 did.
    const std::uint64_t before = m->stats().delivered;
    m->on_datagram(*poster, kP1, datagram(first, 13, {}));
    // Kept, the buffer still waits for 11; dropped, 13 starts a new one.
    EXPECT_EQ(m->stats().delivered - before, others == kMaxJitterBuffers ? 1u : 0u);
    fe.drain();
  }
}

// ---------------------------------------------------------------------------------
// Lifecycle.

bool port_free(std::uint16_t port) {
  // Tries to bind the very same port on loopback, which fails while the object's socket still
  // holds it.
  return udp::bind_udp_exact(SocketAddr::v4({127, 0, 0, 1}, port)).has_value();
}

TEST_F(MeetMediaTest, DroppingTheLastReferenceClosesTheSocket) {
  const std::uint16_t port = m->port();
  EXPECT_FALSE(port_free(port));
  // Observes without owning. That it expires right after the reset shows that nothing else, such
  // as the reader, keeps the object alive.
  std::weak_ptr<MeetMedia> weak = m;
  m.reset();
  EXPECT_TRUE(weak.expired());
  // Polled, because the socket may close a little after the last reference is gone.
  EXPECT_TRUE(eventually([&] { return port_free(port); }));
}

TEST_F(MeetMediaTest, AReceiveErrorEndsTheReaderButKeepsTheSocket) {
  // Key and peers are in place, so that a missing job at the end can only mean that nobody reads
  // the socket.
  m->set_tx_key(kBase, 0, std::nullopt);
  m->set_peers(all_of({kP1}));
  const int fd = m->socket_fd_for_testing();
  std::uint16_t closed_port;
  {
    // Opening a front-end and closing it again yields a port number on which nobody listens any
    // more.
    FrontEnd gone;
    closed_port = gone.port();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(closed_port);
  // With IP_RECVERR the port-unreachable answer fails the pending receive.
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  const std::uint8_t b = 0;
  ::sendto(fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The reader must have ended before the next packet is sent, or that packet might still be
  // taken.
  ASSERT_TRUE(eventually([&] { return m->reader_done_for_testing(); }));
  FrontEnd fe;
  fe.send(m->port(), fe_packet(1, 10));
  EXPECT_FALSE(poster->wait_for(1, std::chrono::milliseconds(200)));
  EXPECT_FALSE(port_free(m->port()));
}

TEST_F(MeetMediaTest, AFullFrontEndLosesPacketsInsteadOfQueueing) {
  FrontEnd fe(1024);
  pin(fe);
  m->set_peers(all_of({kP1}));
  // 2,000 datagrams of 1,000 payload bytes each, with nobody reading in the meantime.
  constexpr std::uint32_t kCount = 2000;
  for (std::uint32_t s = 0; s < kCount; ++s) {
    m->on_datagram(*poster, kP1, datagram(kX, s, Bytes(1000, 1)));
  }
  EXPECT_EQ(m->stats().delivered, kCount);  // released, then lost at the socket
  const auto got = fe.drain();
  EXPECT_LT(got.size(), kCount);
  // The drain has made room. If the object had kept the lost packets in a queue of its own, one of
  // those would arrive before this one.
  m->on_datagram(*poster, kP1, datagram(kX, kCount, Bytes(1000, 1)));
  const auto next = fe.recv();
  ASSERT_TRUE(next);
  // 2,000 is 0x07D0, so the two low bytes of the sequence number are enough to recognise it.
  EXPECT_EQ((*next)[10] << 8 | (*next)[11], static_cast<int>(kCount & 0xFFFF));
  EXPECT_TRUE(fe.drain().empty());
}

TEST_F(MeetMediaTest, ConcurrentControlWhilePacketsFlow) {
  FrontEnd fe;
  pin(fe);
  m->set_peers(all_of({kP1, kP2}));
  m->set_tx_key(kBase, 0, std::nullopt);
  std::atomic<bool> stop{false};
  std::vector<std::thread> control;
  control.emplace_back([&] {
    // P2 keeps leaving and rejoining the set while one flow thread sends in its name, so its
    // datagrams meet both states.
    for (int i = 0; !stop; ++i) m->set_peers(i % 2 ? all_of({kP1, kP2}) : all_of({kP1}));
  });
  control.emplace_back([&] {
    for (std::uint64_t k = 0; !stop; ++k) {
      // KID and signing alternate with different periods, 3 and 2, so all six combinations come up
      // while packets are being sealed.
      m->set_tx_key(kBase, k % 3,
                    k % 2 ? std::optional(util::Identity::from_seed(Bytes(32, 1))) : std::nullopt);
    }
  });
  control.emplace_back([&] {
    const std::vector<RxKey> keys = {{kX, kBase, 0}, {kY, kBase, 1}};
    while (!stop) m->set_rx_keys(keys);
  });
  control.emplace_back([&] {
    for (std::uint8_t i = 0; !stop; ++i) {
      mediasig::MediaCard c;
      // Every other card set is empty, so the receive path moves between checking cards and
      // passing packets without them.
      if (i % 2) c.put(kY, mediasig::Card{0, util::Identity::from_seed(Bytes(32, 2)).public_key()});
      m->set_card(c);
    }
  });
  control.emplace_back([&] {
    while (!stop) {
      (void)m->stats().named();
      (void)m->last_heard(kP1);
      (void)m->max_payload();
    }
  });
  control.emplace_back([&] {
    RecordingClient c;
    while (!stop) {
      // Without this thread the jobs posted by the flow threads would pile up; clearing the record
      // keeps memory bounded too.
      poster->run(c);
      c.sent.clear();
    }
  });
  std::vector<std::thread> flow;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    flow.emplace_back([&, t] {
      for (std::uint32_t s = 0; s < 5000; ++s) {
        m->on_datagram(*poster, t ? kP2 : kP1, datagram(t ? kX : kY, s, Bytes(40, 1)));
        m->originate(fe_packet(s, 40));
        // Both flow threads empty the front-end now and then, so that its socket does not stay
        // full throughout.
        if (s % 256 == 0) fe.drain();
      }
    });
  }
  // The flow threads end first and only then is stop set, so the control calls keep coming for as
  // long as packets flow.
  for (auto& f : flow) f.join();
  stop = true;
  for (auto& c : control) c.join();
  // Two threads with 5,000 received and 5,000 originated packets each. The other counters depend
  // on timing, but this one counts every packet whatever its outcome.
  EXPECT_EQ(m->stats().hot_packets, 20'000u);
}

}  // namespace
}  // namespace wxr::calls::meetmedia
