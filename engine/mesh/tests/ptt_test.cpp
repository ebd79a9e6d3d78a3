/*
 * Checks push-to-talk in two halves: Channel, which seals and opens packets, and Floor, which
 * decides who may talk. Neither half reads a clock here; times are plain numbers passed in, so
 * limits are tested to the millisecond. A message is sealed into a packet, opened on another
 * member's channel and handed to that member's floor, which answers with an event or nothing.
 * Opening a packet changes what the channel remembers about its sender, so the order of calls
 * within a test matters. Most floor tests skip the channel and pass messages directly; the one on
 * near-simultaneous presses runs the whole path.
 */
#include "mesh/ptt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/wire.h"
#include "keys/blake3.h"
#include "keys/crypto.h"

namespace wxr::mesh {
namespace {

constexpr std::uint64_t kT = 1'700'000'000'000;

Secret<32> group_secret() {
  ByteArray<32> k;
  k.fill(0x42);
  return Secret<32>(k);
}

// Two calls with one name give equal keys but separate replay tables, as on two members' devices.
Channel channel(std::string_view name) { return Channel(group_secret(), as_bytes(name)); }

// Puts n into the first four bytes with the highest byte first, so comparing ids byte by byte
// gives the same order as comparing the numbers.
ByteArray<32> member(std::uint32_t n) {
  ByteArray<32> id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return id;
}

PttMsg msg(std::uint32_t seq, std::uint64_t time, ByteArray<32> sender = member(1),
           PttKind kind = PttKind::Audio, std::uint8_t prio = 1) {
  return {Bytes{1, 2, 3}, sender, time, seq, kind, prio};
}

// A packet of "umum" around an arbitrary plaintext, sealed with the channel key as
// it is derived: keyed hashes of "wxr-mesh/v1/ptt/umum", then of "key" and "tag".
Bytes raw_packet(ByteView plaintext) {
  // Building the packet by hand lets a plaintext of the wrong length pass decryption and reach the
  // layout check, which seal could not produce.
  const Secret<32> root(blake3::keyed_hash(group_secret(), as_bytes("wxr-mesh/v1/ptt/umum")));
  const Secret<32> key(blake3::keyed_hash(root, as_bytes("key")));
  const ByteArray<32> tag = blake3::keyed_hash(root, as_bytes("tag"));
  ByteArray<12> nonce{};
  nonce[0] = 9;
  wire::Writer w;
  w.put(as_bytes("WP")).put(ByteView(tag).first(8)).put(nonce);
  // Copied before the ciphertext is appended: the 22 header bytes (2 magic, 8 tag, 12 nonce) are
  // authenticated along with the plaintext.
  const Bytes header = w.bytes();
  w.put(crypto::chacha_seal(key, nonce, header, plaintext));
  return std::move(w).finish();
}

TEST(MeshPttChannel, NamesGiveSeparateChannels) {
  Channel plain = channel("umum"), emergency = channel("!umum");
  EXPECT_NE(plain.tag(), emergency.tag());
  const Bytes p = plain.seal(msg(1, kT));
  EXPECT_EQ(p.size(), Channel::kOverhead + 3);
  EXPECT_FALSE(emergency.open(p));
  // A refused packet leaves no sender entry behind.
  EXPECT_EQ(emergency.senders(), 0u);
  // Sealing does not mark a sequence number as seen, so a channel can open its own packet.
  EXPECT_EQ(plain.open(p), msg(1, kT));
  // Same secret and name: the same channel on another member's side.
  EXPECT_EQ(channel("umum").tag(), plain.tag());
  EXPECT_FALSE(Channel(Secret<32>{}, as_bytes("umum")).open(plain.seal(msg(2, kT))));
}

TEST(MeshPttChannel, OpenChecksLayoutKindAndPriority) {
  Channel ch = channel("umum");
  const Bytes claim = ch.seal({{}, member(1), kT, 1, PttKind::Claim, 1});
  // The smallest packet: 22 bytes of header, 46 of fixed fields and 16 of authentication tag.
  EXPECT_EQ(claim.size(), 84u);
  EXPECT_FALSE(ch.open(ByteView(claim).first(22)));
  EXPECT_FALSE(ch.open(ByteView(claim).first(83)));
  Bytes bad_magic = claim;
  bad_magic[1] = 'Q';
  EXPECT_FALSE(ch.open(bad_magic));

  Bytes plain(46, 0);
  plain[32] = 2;  // Claim
  // The sequence number fills bytes 33 to 36 with the highest byte first, so this last byte alone
  // gives 7.
  plain[36] = 7;  // seq 7
  // Correctly sealed but one byte short of the fixed fields, so it is refused for its length after
  // decryption.
  EXPECT_FALSE(ch.open(raw_packet(ByteView(plain).first(45))));
  const auto empty = ch.open(raw_packet(plain));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_EQ(empty->seq, 7u);
  EXPECT_EQ(empty->kind, PttKind::Claim);

  const auto loud = ch.open(ch.seal(msg(8, kT, member(1), PttKind::Audio, 200)));
  ASSERT_TRUE(loud);
  EXPECT_EQ(loud->prio, 3);
  // Valid kinds are 1 to 3. Adding the kind to the sequence number gives 9, 13 and 264, all new,
  // so a refusal cannot come from the replay window.
  for (std::uint8_t kind : {0, 4, 255}) {
    EXPECT_FALSE(ch.open(ch.seal(msg(9 + kind, kT, member(1), static_cast<PttKind>(kind)))))
        << int(kind);
  }
}

// Each step: sequence number, sender time offset, whether open accepts it.
struct Step {
  std::uint32_t seq;
  std::int64_t dt;
  bool ok;
};
// All steps go through one channel, so each result depends on the steps before it.
void run_steps(const std::vector<Step>& steps) {
  Channel ch = channel("umum");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(ch.open(ch.seal(msg(s.seq, kT + s.dt))).has_value(), s.ok)
        << "step " << i << " seq " << s.seq;
  }
}

TEST(MeshPttChannel, ReplayWindow) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The window covers 64 numbers: after 100, 37 is 63 behind and still fits, while 36 does not. A
  // lower number counts as a restart only when its time is more than 500 ms past the newest: 601
  // against 100 restarts, 600 does not. A packet more than 120,000 ms older than the newest is
  // refused, so after 130,001 the offset 10,000 fails and 10,001 passes. After a restart, a late
  // packet of the old run must not move the window, or the new run's 2, 3 and 4 would be refused.
  const Case cases[] = {
      {"reordered within the window",
       {{5, 0, true}, {3, -10, true}, {4, -5, true}, {4, 0, false}, {5, 1, false}}},
      {"sequence 0 first", {{0, 0, true}, {0, 1, false}, {1, 2, true}}},
      {"64 behind", {{100, 0, true}, {36, 10, false}, {37, 20, true}, {37, 30, false}}},
      {"far ahead resets the window",
       {{1, 0, true}, {200, 10, true}, {1, 20, false}, {137, 30, true}}},
      {"restart after 500 ms",
       {{1, 0, true}, {2, 100, true}, {1, 601, true}, {2, 602, true}, {1, 603, false}}},
      {"no restart within 500 ms", {{1, 0, true}, {2, 100, true}, {1, 600, false}}},
      {"older than 120 s",
       {{1, 0, true}, {2, 130'001, true}, {3, 10'000, false}, {4, 10'001, true}}},
      // After a restart, packets of the sender's old sequence stay out and the new
      // one runs on.
      {"old sequence after restart",
       {{30, 0, true},
        {41, 100, true},
        {1, 700, true},
        {40, 100, false},
        {2, 701, true},
        {3, 702, true},
        {4, 703, true}}},
      {"old high number after restart",
       {{100, 0, true},
        {1, 700, true},
        {120, 100, false},
        {2, 701, true},
        {3, 702, true},
        {4, 703, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_steps(c.steps);
  }
}

// open_at also compares the sender's time with the local clock and allows 120,000 ms either way,
// limit included. The replay entry is updated first, so a packet refused for its time cannot be
// opened later.
TEST(MeshPttChannel, ClockWindowRefusesAfterUpdatingTheEntry) {
  Channel ch = channel("umum");
  const Bytes early = ch.seal(msg(1, kT));
  EXPECT_FALSE(ch.open_at(early, kT + 120'001));
  EXPECT_FALSE(ch.open(early));  // counted as seen already
  const Bytes late = ch.seal(msg(2, kT + 120'001));
  EXPECT_TRUE(ch.open_at(late, kT + 1));
  EXPECT_TRUE(ch.open_at(ch.seal(msg(3, kT + 120'000)), kT));
  EXPECT_TRUE(ch.open_at(ch.seal(msg(4, kT + 1)), kT + 120'001));
}

TEST(MeshPttChannel, FullTableEvictsTheSenderHeardLongestAgo) {
  Channel ch = channel("umum");
  std::vector<Bytes> first;
  // The bound is inclusive, so 4,097 senders go in and all stay. Rising times make member 0 the
  // one heard longest ago.
  for (std::uint32_t i = 0; i <= Channel::kMaxSenders; ++i) {
    first.push_back(ch.seal(msg(1, kT + i, member(i))));
    ASSERT_TRUE(ch.open(first.back()));
  }
  EXPECT_EQ(ch.senders(), 4'097u);
  // A known sender evicts nobody: member 0 still refuses its replay.
  EXPECT_TRUE(ch.open(ch.seal(msg(2, kT + 5, member(5)))));
  EXPECT_FALSE(ch.open(first[0]));
  EXPECT_EQ(ch.senders(), 4'097u);
  // A new sender evicts member 0, whose replay then starts a fresh entry (evicting
  // member 1 in turn), while member 2 is still remembered.
  EXPECT_TRUE(ch.open(ch.seal(msg(1, kT + 10'000, member(90'000)))));
  EXPECT_EQ(ch.senders(), 4'097u);
  EXPECT_TRUE(ch.open(first[0]));
  // Being refused as a replay, this packet adds no sender and evicts nobody.
  EXPECT_FALSE(ch.open(first[2]));
  EXPECT_TRUE(ch.open(first[1]));
}

// The own id lies between the two others. On equal claim times the smaller id wins, so kLow wins
// ties and kHigh loses them.
const ByteArray<32> kMe = member(10), kLow = member(3), kHigh = member(20);

// The sequence number can stay 1 because these messages go straight to a floor, which does no
// replay check.
PttMsg from(const ByteArray<32>& who, PttKind kind, std::uint64_t time, std::uint8_t prio = 1) {
  return {{}, who, time, 1, kind, prio};
}

TEST(MeshPttFloor, PressTakesAFreeOrWeakerFloor) {
  Floor f(kMe);
  EXPECT_EQ(std::get<PressGranted>(f.press(1, 100)).at, 100u);
  EXPECT_TRUE(f.held);
  EXPECT_EQ(f.holder, kMe);
  // Pressing again while holding restarts the turn.
  EXPECT_EQ(std::get<PressGranted>(f.press(1, 5'000)).at, 5'000u);
  EXPECT_EQ(f.since, 5'000u);
  EXPECT_EQ(f.claim, 5'000u);

  Floor g(kMe);
  EXPECT_EQ(g.on_msg(from(kLow, PttKind::Claim, 10), 10), (FloorEvent{FloorTaken{1, kLow}}));
  // A local press needs a higher priority than the holder's; an equal one is refused and leaves
  // the floor as it was.
  EXPECT_EQ(std::get<PressBusy>(g.press(1, 20)).holder, kLow);
  EXPECT_EQ(g.holder, kLow);
  EXPECT_TRUE(std::holds_alternative<PressGranted>(g.press(2, 30)));
  EXPECT_EQ(g.holder, kMe);
  EXPECT_EQ(g.prio, 2);
}

TEST(MeshPttFloor, ContestsBetweenMembers) {
  struct Case {
    const char* name;
    PttMsg holder_msg, contender;
    bool takes_over;
  };
  // Higher priority wins whatever the kind or time. At equal priority only a claim can take over,
  // by the earlier sender time and then the smaller id. A floor taken by audio has no claim time
  // to defend, so even a claim at 5,000,000 beats audio stamped 1.
  const Case cases[] = {
      {"earlier claim", from(kLow, PttKind::Claim, 1001), from(kHigh, PttKind::Claim, 1000), true},
      {"later claim", from(kLow, PttKind::Claim, 1000), from(kHigh, PttKind::Claim, 1001), false},
      {"equal times, smaller id", from(kHigh, PttKind::Claim, 1000),
       from(kLow, PttKind::Claim, 1000), true},
      {"equal times, larger id", from(kLow, PttKind::Claim, 1000),
       from(kHigh, PttKind::Claim, 1000), false},
      {"ids compare as unsigned bytes", from(member(0x80000000), PttKind::Claim, 1000),
       from(member(0x7fffffff), PttKind::Claim, 1000), true},
      {"equal-priority audio", from(kLow, PttKind::Claim, 1000), from(kHigh, PttKind::Audio, 0),
       false},
      {"any equal claim beats a floor taken by audio", from(kLow, PttKind::Audio, 1),
       from(kHigh, PttKind::Claim, 5'000'000), true},
      {"higher-priority audio", from(kLow, PttKind::Claim, 1000),
       from(kHigh, PttKind::Audio, 9'999, 2), true},
      {"lower-priority claim", from(kLow, PttKind::Claim, 1000, 2),
       from(kHigh, PttKind::Claim, 1, 1), false},
      {"release by another member", from(kLow, PttKind::Claim, 1000),
       from(kHigh, PttKind::Release, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Floor f(kMe);
    ASSERT_TRUE(f.on_msg(c.holder_msg, 50));
    const ByteArray<32> before = f.holder;
    const auto ev = f.on_msg(c.contender, 60);
    EXPECT_EQ(ev.has_value(), c.takes_over);
    EXPECT_EQ(f.holder, c.takes_over ? c.contender.sender : before);
    EXPECT_TRUE(f.held);
    if (c.takes_over)
      EXPECT_EQ(*ev, (FloorEvent{FloorTaken{c.contender.prio, c.contender.sender}}));
  }
  // The holder's own release frees the floor; its audio only refreshes `heard`.
  Floor f(kMe);
  f.on_msg(from(kLow, PttKind::Claim, 1000), 50);
  // Priority 3 in the holder's own audio does not raise the floor's priority, which stays as
  // claimed.
  EXPECT_FALSE(f.on_msg(from(kLow, PttKind::Audio, 1100, 3), 70));
  // Silence is measured from the local arrival time, 70, not from the sender's 1,100.
  EXPECT_EQ(f.heard, 70u);
  EXPECT_EQ(f.prio, 1);
  EXPECT_EQ(f.on_msg(from(kLow, PttKind::Release, 1200), 80), (FloorEvent{FloorFree{}}));
  EXPECT_FALSE(f.held);
  EXPECT_FALSE(f.on_msg(from(kLow, PttKind::Release, 1300), 90));
}

TEST(MeshPttFloor, NearSimultaneousPressesSettleAlikeOnBothSides) {
  const ByteArray<32> a = member(1), b = member(2);
  struct Case {
    std::uint64_t a_press, b_press;
    ByteArray<32> winner;
  };
  // Both sides grant their own press before hearing the other. Each claim carries its press time,
  // so both compare the same pair: with 1,000 against 1,004 a wins on both sides, and with equal
  // times its smaller id decides.
  for (const Case c : {Case{1000, 1004, a}, {1004, 1000, b}, {1000, 1000, a}}) {
    Channel a_ch = channel("umum"), b_ch = channel("umum");
    Floor fa(a), fb(b);
    ASSERT_TRUE(std::holds_alternative<PressGranted>(fa.press(1, c.a_press)));
    ASSERT_TRUE(std::holds_alternative<PressGranted>(fb.press(1, c.b_press)));
    const auto claim_a = b_ch.open(a_ch.seal({{}, a, c.a_press, 1, PttKind::Claim, 1}));
    const auto claim_b = a_ch.open(b_ch.seal({{}, b, c.b_press, 1, PttKind::Claim, 1}));
    ASSERT_TRUE(claim_a && claim_b);
    // Arriving 30 ms later does not weaken a claim, since the time inside the message is compared.
    const auto ev_b = fb.on_msg(*claim_a, c.a_press + 30);
    const auto ev_a = fa.on_msg(*claim_b, c.b_press + 30);
    EXPECT_EQ(fa.holder, c.winner);
    EXPECT_EQ(fb.holder, c.winner);
    const auto& loser_ev = c.winner == a ? ev_b : ev_a;
    const auto& winner_ev = c.winner == a ? ev_a : ev_b;
    // The loser was holding the floor itself, so it hears that it was preempted; the winner's
    // floor does not change and gives no event.
    EXPECT_EQ(loser_ev, (FloorEvent{FloorPreempted{c.winner}}));
    EXPECT_FALSE(winner_ev);
  }
}

TEST(MeshPttFloor, SilenceAndTurnLimits) {
  Floor f(kMe);
  f.on_msg(from(kLow, PttKind::Claim, 1), 10'000);
  // Exactly 1,500 ms after the arrival at 10,000 the holder still keeps the floor; one more
  // millisecond frees it.
  EXPECT_FALSE(f.tick(11'500));
  EXPECT_FALSE(f.tick(0));  // a clock behind `heard` counts as no time
  EXPECT_EQ(f.tick(11'501), (FloorEvent{FloorFree{}}));
  EXPECT_FALSE(f.held);
  EXPECT_FALSE(f.tick(99'999));

  struct Case {
    std::uint8_t prio;
    std::uint64_t limit;
  };
  // The own turn is limited by its length: 60 seconds, or 180 at priority 3, counted from the
  // press at 1,000. At priority 1 the floor is still held at 61,000 and lost at 61,001.
  for (const Case c : {Case{1, 60'000}, {2, 60'000}, {3, 180'000}}) {
    Floor mine(kMe);
    mine.press(c.prio, 1'000);
    mine.heard = 0;  // own silence does not free the floor
    EXPECT_FALSE(mine.tick(1'000 + c.limit)) << int(c.prio);
    EXPECT_EQ(mine.tick(1'001 + c.limit), (FloorEvent{FloorTurnLimit{}})) << int(c.prio);
    EXPECT_FALSE(mine.held);
  }
}

}  // namespace
}  // namespace wxr::mesh
