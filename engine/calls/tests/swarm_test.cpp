/*
 * Exercises segment sealing, signing and opening first, then the peer that decides what to
 * request, serve, push and play. The helpers build the sealing and opening sides from one fixed
 * host seed, meeting, base key and key id, so what one seals the other opens unless a test changes
 * something. Key changes reach the opener as signed announcements, while the segmenter is rekeyed
 * directly. The peer tests pass in the time in milliseconds and a seeded random generator, so
 * results repeat. Peer state carries over between calls, so the order of steps within a test
 * matters.
 */
#include "calls/swarm.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "base/secret.h"
#include "calls/swarmwire.h"

namespace wxr::calls::swarm {
namespace {

constexpr std::string_view kMeeting = "m1";
constexpr std::uint64_t kKeyId = 7;

Bytes seed_bytes(std::uint8_t v) { return Bytes(32, v); }
util::Identity host() { return util::Identity::from_seed(seed_bytes(0x42)); }
Bytes base_key(std::uint8_t v) { return Bytes(32, v); }

// The default base equals the one in segmenter(), and both use kKeyId. Passing a different base to
// just one of them gives a pair that cannot read each other.
SegmentOpener opener_for(std::uint8_t base = 0x11) {
  return SegmentOpener(std::string(kMeeting), host().public_key(), base_key(base), kKeyId);
}

Segmenter segmenter(std::uint8_t base = 0x11) {
  return Segmenter(std::string(kMeeting), host(), base_key(base), kKeyId);
}

// Bytes count up from tag and wrap after 255. Two payloads of equal length with different tags
// therefore differ at each position, so a mix-up between segments shows in a comparison.
Bytes payload(std::size_t n, std::uint8_t tag) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), tag);
  return b;
}

// A signed key announcement for (base, key id), as a publisher sends it.
struct Announce {
  SecretBytes msg;
  ByteArray<64> sig;
};
// The signer is a parameter so that a test can produce a well-formed announcement signed by
// someone other than the host.
Announce announce(std::uint32_t generation, const Bytes& base, std::uint64_t key_id,
                  const util::Identity& by) {
  // The signature starts empty because it covers the finished message bytes, which must exist
  // first.
  Announce a{swarmwire::key_msg(kMeeting, generation, key_id, base), {}};
  a.sig = by.sign(a.msg.view());
  return a;
}

// Runs one segmenter over the layers at a single seq, which works because sealing tracks each
// layer separately.
TEST(SwarmSegment, SealVerifyOpenPerLayer) {
  auto seg = segmenter();
  const auto opener = opener_for();
  const auto other = util::Identity::from_seed(seed_bytes(0x43));
  for (std::uint8_t layer = 0; layer < kLayers; ++layer) {
    const Bytes pt = payload(layer_bytes(layer), layer);
    const auto s = seg.seal(100, layer, pt);
    ASSERT_TRUE(s) << int(layer);
    EXPECT_EQ(s->header.seq, 100u);
    EXPECT_EQ(s->header.layer, layer);
    EXPECT_EQ(s->header.hash, util::sha256(s->bytes));
    const auto key = host().public_key();
    EXPECT_TRUE(verify_segment(key, kMeeting, s->header, s->bytes));
    EXPECT_EQ(opener.open(s->header, s->bytes), pt);

    // Each copy below differs from the good segment in one place, so a check that wrongly passes
    // points at the one field that was not covered.
    auto hash = s->header;
    hash.hash[0] ^= 1;
    auto sig = s->header;
    sig.signature[5] ^= 1;
    auto moved = s->header;
    moved.seq = 101;
    // Here the header stays intact and the content changes, so the mismatch is between the bytes
    // and the signed hash.
    Bytes changed = s->bytes;
    changed.back() ^= 1;
    EXPECT_FALSE(verify_segment(key, kMeeting, hash, s->bytes)) << "changed hash";
    EXPECT_FALSE(verify_segment(key, kMeeting, sig, s->bytes)) << "changed signature";
    EXPECT_FALSE(verify_segment(key, kMeeting, moved, s->bytes)) << "changed seq";
    EXPECT_FALSE(verify_segment(key, kMeeting, s->header, changed)) << "changed bytes";
    EXPECT_FALSE(verify_segment(key, "m2", s->header, s->bytes)) << "other meeting";
    EXPECT_FALSE(verify_segment(other.public_key(), kMeeting, s->header, s->bytes)) << "other host";
  }
}

TEST(SwarmSegment, SigningInputBytes) {
  ByteArray<32> hash{};
  hash.fill(0xAB);
  // Each byte of this seq has a different value, so a wrong byte order or a narrower integer would
  // show up in the comparison.
  const Bytes in = signing_input("m1", 0x0102030405060708, 3, hash);
  Bytes want(as_bytes("wexmor-seg|m1|").begin(), as_bytes("wexmor-seg|m1|").end());
  // The seq goes in as eight bytes, most significant first, followed by one byte for layer 3. The
  // 32 hash bytes come last.
  for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8, 3}) want.push_back(b);
  want.insert(want.end(), hash.begin(), hash.end());
  EXPECT_EQ(in, want);
}

TEST(SwarmSegment, ACounterThatDisagreesWithTheHeaderOpensNothing) {
  auto seg = segmenter();
  const auto opener = opener_for();
  const auto s = seg.seal(5, 1, payload(100, 1));
  ASSERT_TRUE(s);
  const auto id = host();
  // The segment was sealed for seq 5, layer 1. The pairs change the seq alone, the layer alone,
  // and then both, the last with a layer above the highest one that seal accepts.
  for (const auto& [seq, layer] : {std::pair<std::uint64_t, std::uint8_t>{6, 1}, {5, 2}, {4, 5}}) {
    // Signing the old ciphertext again under a new position gives a header that verifies. The
    // refusal must then come from the opener comparing the position with the counter the segment
    // was sealed under.
    const SegmentHeader h = sign_segment(id, kMeeting, seq, layer, s->bytes);
    EXPECT_TRUE(verify_segment(id.public_key(), kMeeting, h, s->bytes));
    EXPECT_FALSE(opener.open(h, s->bytes)) << seq << "/" << int(layer);
  }
}

// The observer lambda captures nothing, so its records need static storage. They outlive a test,
// which is why the list is cleared before use.
std::vector<std::pair<const void*, std::size_t>>& wipes() {
  static std::vector<std::pair<const void*, std::size_t>> w;
  return w;
}

// Generation g uses base 0x10 + g and key id 7 + g, and sealed[g] is the segment made under it.
// After three announcements the opener should hold generations 3, 2 and 1.
TEST(SwarmSegment, OpenerKeepsTwoPreviousKeysAndWipesTheThird) {
  const auto id = host();
  auto opener = opener_for(0x10);
  std::vector<Sealed> sealed;
  auto seg = segmenter(0x10);
  sealed.push_back(*seg.seal(1, 0, payload(50, 0)));
  for (std::uint8_t g = 1; g <= 3; ++g) {
    const Bytes base = base_key(0x10 + g);
    const auto a = announce(g, base, kKeyId + g, id);
    if (g == 3) {
      // Before the third announcement, slot 0 holds generation 2, slot 1 generation 1 and slot 2
      // generation 0. The address is taken now because accepting the next key pushes generation 0
      // out.
      const void* oldest = opener.key_slot(2);
      ASSERT_NE(oldest, nullptr);
      wipes().clear();
      secret_testing::set_wipe_observer(
          [](const void* p, std::size_t n) { wipes().emplace_back(p, n); });
      ASSERT_TRUE(opener.accept_key(a.msg.view(), a.sig, base, kKeyId + g));
      // Recording stops here so that later key destruction adds nothing to the list being
      // searched.
      secret_testing::set_wipe_observer(nullptr);
      const auto* lo = static_cast<const std::uint8_t*>(oldest);
      // Looks for a wipe of exactly the salt length that starts inside the key object's old
      // address range. The pointer is just compared, not read through, as the key it pointed to is
      // gone.
      const bool salt_wiped = std::any_of(wipes().begin(), wipes().end(), [&](const auto& w) {
        const auto* p = static_cast<const std::uint8_t*>(w.first);
        return w.second == sframe::kSaltLen && p >= lo && p < lo + sizeof(sframe::SFrameKey);
      });
      EXPECT_TRUE(salt_wiped) << "the key three generations back is wiped as it goes";
    } else {
      ASSERT_TRUE(opener.accept_key(a.msg.view(), a.sig, base, kKeyId + g));
    }
    // The segmenter moves on only after the opener has accepted the key, and the next segment is
    // sealed under the new generation with a higher seq.
    seg.rekey(base, kKeyId + g);
    sealed.push_back(*seg.seal(1 + g, 0, payload(50, g)));
  }
  EXPECT_FALSE(opener.open(sealed[0].header, sealed[0].bytes)) << "three generations back";
  // Generation 3 is the current key, and 2 and 1 are the two previous ones still kept.
  for (std::size_t g = 1; g <= 3; ++g) {
    EXPECT_EQ(opener.open(sealed[g].header, sealed[g].bytes), payload(50, g)) << g;
  }
}

// Each case hands the opener the right base key and id but an announcement wrong in one respect. A
// refusal has to leave the current key in use and must not move it into a previous slot.
TEST(SwarmSegment, ABadKeyAnnouncementChangesNothing) {
  const auto id = host();
  const auto stranger = util::Identity::from_seed(seed_bytes(0x99));
  auto seg = segmenter();
  const auto before = *seg.seal(1, 0, payload(10, 1));
  const Bytes next = base_key(0x22);
  struct Case {
    const char* name;
    Announce a;
    Bytes base;
    std::uint64_t key_id;
  };
  // The message is correct and a single signature bit is changed, so just the signature check can
  // refuse it.
  auto flipped = announce(2, next, 9, id);
  flipped.sig[0] ^= 1;
  Case cases[] = {
      {"bad signature", std::move(flipped), next, 9},
      {"signed by another", announce(2, next, 9, stranger), next, 9},
      {"message of another base key", announce(2, base_key(0x23), 9, id), next, 9},
      {"message of another key id", announce(2, next, 10, id), next, 9},
  };
  // A second segmenter supplies a segment under the new key, so the test can tell whether an
  // opener took that key despite returning false.
  Segmenter later = segmenter();
  later.rekey(next, 9);
  const auto after = *later.seal(1, 0, payload(10, 2));
  for (auto& c : cases) {
    // A new opener for each case keeps a key wrongly accepted in one from affecting the next.
    auto opener = opener_for();
    EXPECT_FALSE(opener.accept_key(c.a.msg.view(), c.a.sig, c.base, c.key_id)) << c.name;
    EXPECT_TRUE(opener.open(before.header, before.bytes)) << c.name;
    EXPECT_FALSE(opener.open(after.header, after.bytes)) << c.name;
    // An empty slot 1 shows that the starting key was not shifted back, which would shorten how
    // long it stays usable.
    EXPECT_EQ(opener.key_slot(1), nullptr) << c.name;
  }
  // The same base key and id with a correct announcement are accepted, so the refusals above came
  // from the announcements and not from the key.
  auto opener = opener_for();
  const auto good = announce(2, next, 9, id);
  EXPECT_TRUE(opener.accept_key(good.msg.view(), good.sig, next, 9));
  EXPECT_TRUE(opener.open(after.header, after.bytes));
  EXPECT_TRUE(opener.open(before.header, before.bytes)) << "one generation back";
}

// Each layer remembers the highest seq it has sealed under the current key, and a new seal must go
// above it. Sealing two segments with one counter under one key would break the encryption.
TEST(SwarmSegment, SegmenterNeverSealsOneCounterTwiceUnderOneKey) {
  auto seg = segmenter();
  EXPECT_TRUE(seg.seal(5, 0, {}));
  EXPECT_FALSE(seg.seal(5, 0, {})) << "a repeat";
  EXPECT_FALSE(seg.seal(4, 0, {})) << "a seq gone back";
  EXPECT_TRUE(seg.seal(5, 1, {})) << "marks are per layer";
  EXPECT_TRUE(seg.seal(6, 0, {}));
  // The limit itself is excluded and the value just below it is allowed. The next line also shows
  // that a refused seal leaves the layer's mark alone, since a lower seq still passes.
  EXPECT_FALSE(seg.seal(Segmenter::kSeqLimit, 2, {})) << "the counter would wrap";
  EXPECT_TRUE(seg.seal(Segmenter::kSeqLimit - 1, 2, {}));
  EXPECT_FALSE(seg.seal(7, 4, {})) << "no layer 4";

  // Base key and id are both unchanged, so this is the same key. Clearing the marks here would
  // allow seq 6 on layer 0 to be sealed a second time.
  seg.rekey(base_key(0x11), kKeyId);
  EXPECT_FALSE(seg.seal(6, 0, {})) << "the same key again keeps the marks";
  seg.rekey(base_key(0x11), kKeyId + 1);
  const auto fresh = seg.seal(1, 0, payload(8, 3));
  ASSERT_TRUE(fresh) << "a new key starts afresh";
  // The opener starts with key id 7, so it needs the announcement for id 8 before it can open this
  // segment, even though the base key bytes are the same.
  auto opener = opener_for();
  const auto a = announce(2, base_key(0x11), kKeyId + 1, host());
  ASSERT_TRUE(opener.accept_key(a.msg.view(), a.sig, base_key(0x11), kKeyId + 1));
  EXPECT_EQ(opener.open(fresh->header, fresh->bytes), payload(8, 3));
  // Layer 0 stood at seq 1 under the previous key, so sealing seq 1 again passes only because
  // changing the base key cleared the marks.
  seg.rekey(base_key(0x12), kKeyId + 1);
  EXPECT_TRUE(seg.seal(1, 0, {})) << "another base key under the same id starts afresh";
}

// --- SwarmPeer ---

Config viewer_config(double down = 2'000, double up = 1'000) {
  Config c;
  c.download_kbps = down;
  c.upload_kbps = up;
  // A desktop offers 0.8 of its upload rate and other devices 0.6, which the upload budget test
  // depends on.
  c.desktop = true;
  return c;
}

// The opener uses the default keys, so segments from segmenter() verify in this peer. The play
// argument sets the first seq it will want.
SwarmPeer make_peer(const Config& c = viewer_config(), std::uint64_t play = 0) {
  return SwarmPeer(c, opener_for(), play);
}

// Hash and signature are left unset, so such a header suits seed() but would not pass the checks
// in on_segment().
SegmentHeader header(std::uint64_t seq, std::uint8_t layer) {
  SegmentHeader h;
  h.seq = seq;
  h.layer = layer;
  return h;
}

// Stores (seq, layer) without a signature, as the publisher's own segments are.
void hold(SwarmPeer& p, std::uint64_t seq, std::initializer_list<std::uint8_t> layers,
          std::size_t len = 10) {
  for (const auto l : layers) p.seed(header(seq, l), Bytes(len, 1));
}

// A tier is allowed when its bitrate fits in 0.8 of the download. Tier 2 needs 40 + 500 = 540
// kbps, so 675 gives exactly 540 and passes, while 674 gives 539.2 and falls to tier 1. The
// starting tier stops at 2 even where the maximum is 3.
TEST(SwarmPeer, TiersFromTheDownload) {
  struct Case {
    double down;
    std::uint8_t max, tier;
  };
  for (const auto& c :
       {Case{2'000, 3, 2}, Case{600, 1, 1}, Case{200, 0, 0}, Case{675, 2, 2}, Case{674, 1, 1}}) {
    const auto p = make_peer(viewer_config(c.down));
    EXPECT_EQ(p.max_tier(), c.max) << c.down;
    EXPECT_EQ(p.tier(), c.tier) << c.down;
  }
  // These are the sizes of one second of each layer: 40, 150, 500 and 1,500 kbps divided by 8.
  EXPECT_EQ((std::array{layer_bytes(0), layer_bytes(1), layer_bytes(2), layer_bytes(3)}),
            (std::array<std::uint64_t, 4>{5'000, 18'750, 62'500, 187'500}));
}

TEST(SwarmPeer, ServesWithinItsUploadBudget) {
  auto p = make_peer(viewer_config(2'000, 1'000));
  hold(p, 3, {2}, 62'500);
  // 62,500 bytes are 500,000 bits, which take 625 ms at 800 kbps. The booking therefore ends at
  // 10,000 + 625.
  auto a = p.on_request(10'000, 3, 2);
  ASSERT_EQ(a.kind, Answer::Kind::Serve);
  EXPECT_EQ(p.busy_until(), 10'625u) << "62,500 bytes at 0.8 x 1,000 kbps";
  EXPECT_EQ(a.segment.sealed->size(), 62'500u);
  EXPECT_EQ(p.counters().served, 1u);
  EXPECT_EQ(p.counters().served_bytes, 62'500u);

  // A request is served while the booked time is at most 400 ms ahead of now. The new 625 ms is
  // added to the end of that booking, giving 20,400 + 625 = 21,025.
  p.set_busy_until(20'400);
  EXPECT_EQ(p.on_request(20'000, 3, 2).kind, Answer::Kind::Serve) << "400 ms ahead";
  EXPECT_EQ(p.busy_until(), 21'025u) << "booked from busy_until, not now";
  p.set_busy_until(30'401);
  a = p.on_request(30'000, 3, 2);
  EXPECT_EQ(a.kind, Answer::Kind::Busy) << "401 ms ahead";
  EXPECT_EQ(a.busy_until, 30'401u);
  EXPECT_EQ(p.counters().choked, 1u);
  // The peer is still too far ahead to serve, yet the answer is NotHeld, so the store is looked at
  // before the budget.
  EXPECT_EQ(p.on_request(30'000, 3, 1).kind, Answer::Kind::NotHeld);

  auto laptop = make_peer([] {
    auto c = viewer_config(2'000, 1'000);
    c.desktop = false;
    return c;
  }());
  hold(laptop, 3, {2}, 62'500);
  EXPECT_EQ(laptop.on_request(0, 3, 2).kind, Answer::Kind::Serve);
  // 500,000 bits at 600 kbps take 833.3 ms, and rounding up keeps the booking from ending before
  // the upload does.
  EXPECT_EQ(laptop.busy_until(), 834u) << "share 0.6, rounded up";

  // A metered connection and switched-off relaying have the same effect: requests are refused
  // under one shared counter, and stored segments are not advertised.
  for (const bool metered : {true, false}) {
    auto c = viewer_config();
    (metered ? c.metered : c.relay_off) = true;
    auto q = make_peer(c);
    hold(q, 3, {2});
    EXPECT_EQ(q.on_request(0, 3, 2).kind, Answer::Kind::Refused);
    EXPECT_EQ(q.counters().refused_metered, 1u);
    EXPECT_EQ(q.advertise(3), std::make_pair(false, std::uint8_t{0}));
  }
  hold(p, 9, {0, 3});
  // Bit n of the mask stands for layer n, so layers 0 and 3 give 1001.
  EXPECT_EQ(p.advertise(9), std::make_pair(true, std::uint8_t{0b1001}));
  EXPECT_EQ(p.advertise(10), std::make_pair(false, std::uint8_t{0}));
}

// Each layer has a 32-bit mask in which bit i stands for seq base + i. The window therefore covers
// 32 seqs, and a mark beyond its end slides it forward.
TEST(SwarmPeer, TheHoldingWindowSlides) {
  Nbr n;
  n.base = 10;
  // With base 10 the last seq that fits is 41, so these marks move nothing. Seq 45 then needs base
  // 45 - 31 = 14, a shift of 4 that drops seqs 10 to 13 in each layer.
  for (std::uint64_t s : {10, 13, 14, 20, 41}) n.mark(s, 1);
  n.mark(12, 3);
  n.mark(45, 2);
  EXPECT_EQ(n.base, 14u);
  for (std::uint64_t s : {14, 20, 41}) EXPECT_TRUE(n.holds(s, 1)) << s;
  EXPECT_TRUE(n.holds(45, 2));
  EXPECT_FALSE(n.holds(13, 1)) << "slid out";
  EXPECT_EQ(n.held[3], 0u);
  // The base becomes 100 - 31 = 69. The shift of 55 exceeds the 32-bit width, where a plain C++
  // shift is undefined, so the old marks have to be cleared separately.
  n.mark(100, 0);
  EXPECT_EQ(n.base, 69u);
  EXPECT_EQ(n.held, (std::array<std::uint32_t, 4>{1u << 31, 0, 0, 0})) << "a shift of 55";
  n.mark(68, 0);
  n.mark(std::uint64_t{1} << 32, 0);
  n.mark(80, 4);
  EXPECT_EQ(n.base, 69u) << "below base, past u32 and layer 4 are not recorded";
  EXPECT_EQ(n.held[0], 1u << 31);
}

TEST(SwarmPeer, HavesAndChokesReachTheirNeighbour) {
  auto p = make_peer();
  p.set_neighbours({{1, 30, true, false}});
  // The layer mask has eight bits set but just four layers are recorded. The busy time of 2^40
  // does not fit in 32 bits and is cut to the largest value instead of wrapping to 0.
  p.on_have(1, 5, 0xFF, std::uint64_t{1} << 40);
  p.on_have(2, 5, 0x01, 0);  // not a neighbour
  const Nbr& n = p.neighbours()[0];
  EXPECT_EQ(n.held, (std::array<std::uint32_t, 4>{1u << 5, 1u << 5, 1u << 5, 1u << 5}));
  EXPECT_EQ(n.busy_until, 0xFFFFFFFFu) << "clamped";
  // The time in a choke replaces the stored one even though it is much lower.
  p.on_choke(1, 5, 0, 1'234);
  EXPECT_EQ(p.neighbours()[0].busy_until, 1'234u);
}

TEST(SwarmPeer, TwoBadSegmentsRemoveANeighbour) {
  auto p = make_peer();
  p.set_neighbours({{1, 30, true, false}, {2, 30, true, false}});
  auto seg = segmenter();
  auto good = *seg.seal(3, 0, payload(40, 1));
  // One changed bit makes the bytes disagree with the signed hash, so the segment is rejected
  // before it reaches the store.
  Bytes bad = good.bytes;
  bad[20] ^= 1;
  EXPECT_FALSE(p.on_segment(1, good.header, bad));
  EXPECT_EQ(p.neighbours().size(), 2u) << "one bad segment is only counted";
  EXPECT_EQ(p.neighbours()[0].rejected, 1);
  EXPECT_TRUE(p.on_segment(2, good.header, good.bytes));
  EXPECT_TRUE(p.neighbours()[1].holds(3, 0)) << "marked on its sender";
  // The bytes are good but the layer does not exist. This is the second rejection for neighbour 1,
  // and it removes that neighbour, leaving neighbour 2 at position 0.
  auto layer9 = good.header;
  layer9.layer = 9;
  EXPECT_FALSE(p.on_segment(1, layer9, good.bytes));
  ASSERT_EQ(p.neighbours().size(), 1u);
  EXPECT_EQ(p.neighbours()[0].index, 2u);
  EXPECT_EQ(p.counters().rejected, 2u);
  EXPECT_EQ(p.counters().verified, 1u);
  EXPECT_EQ(p.open(3, 0), payload(40, 1));
}

TEST(SwarmPeer, SchedulesTheFourSeqsFromPlayAndAsksAgainAfterASecond) {
  auto p = make_peer(viewer_config(600), 7);  // tier 1: layers 0 and 1
  p.set_neighbours({{1, 30, true, false}});
  // Haves cover seqs 5 to 12 in four layers, so the limits seen below come from the play position
  // and the tier and not from what is available.
  for (std::uint64_t s = 5; s <= 12; ++s) p.on_have(1, s, 0x0F, 0);
  util::Mulberry32 rnd(1);
  const auto first = p.schedule(1'000, rnd);
  std::set<std::uint64_t> seqs;
  for (const auto& r : first) seqs.insert(r.seq);
  EXPECT_EQ(seqs, (std::set<std::uint64_t>{7, 8, 9, 10}));
  EXPECT_EQ(first.size(), 8u);
  // A Request lists seq, neighbour and layer. They come out by seq and then by layer, so the audio
  // of the next seq to play is asked for first.
  EXPECT_EQ(first[0], (Request{7, 1, 0}));
  EXPECT_EQ(first[1], (Request{7, 1, 1}));
  EXPECT_TRUE(p.schedule(1'999, rnd).empty()) << "all in flight";
  EXPECT_EQ(p.schedule(2'000, rnd).size(), 8u) << "1,000 ms old: asked again";
}

TEST(SwarmPeer, ReservationsSpreadRequestsOverHolders) {
  auto p = make_peer(viewer_config(2'000));
  p.set_neighbours({{1, 20, true, false}, {2, 20, true, false}});
  for (std::uint32_t n : {1, 2}) {
    for (std::uint64_t s = 0; s < 4; ++s) p.on_have(n, s, 0x0F, 0);
  }
  util::Mulberry32 rnd(5);
  const auto reqs = p.schedule(0, rnd);
  // Four seqs with two layers each make eight requests.
  ASSERT_EQ(reqs.size(), 8u);  // tier 2: layers 0 and 2
  std::set<std::uint32_t> asked;
  for (const auto& r : reqs) asked.insert(r.index);
  EXPECT_EQ(asked.size(), 2u) << "a 125 ms booking per sd segment moves the next want on";
  // A holder stays eligible up to 400 ms ahead, so its last booking can carry it at most one 125
  // ms segment beyond that.
  for (const auto& n : p.neighbours()) EXPECT_LE(n.busy_until, 400u + 125u);
}

// With hedging, tier 3 also pulls layer 2, so there is something to play if layer 3 is late. The
// lower tiers pull the same layers either way.
TEST(SwarmPeer, LayersPulledPerTierAndHedge) {
  struct Case {
    std::uint8_t tier;
    bool hedge;
    std::vector<std::uint8_t> layers;
  };
  for (const auto& c : {Case{0, true, {0}}, Case{1, true, {0, 1}}, Case{2, true, {0, 2}},
                        Case{3, true, {0, 2, 3}}, Case{3, false, {0, 3}}, Case{0, false, {0}}}) {
    const auto l = pull_layers(c.tier, c.hedge);
    EXPECT_EQ(std::vector<std::uint8_t>(l.begin(), l.end()), c.layers) << int(c.tier);
  }
  // A viewer risen to tier 3 asks for 0, 2, 3; metered, 0 and 3.
  for (const bool metered : {false, true}) {
    auto c = viewer_config(3'000);
    c.metered = metered;
    auto p = make_peer(c);
    for (std::uint64_t s = 0; s < 6; ++s) hold(p, s, {0, 2});
    // Seq s is due at 4,000 + 1,000 x s ms, so this tick plays seqs 0 to 5. Those six good plays
    // raise the tier, because 0.8 x 3,000 = 2,400 is at least 1.5 x 1,540.
    EXPECT_EQ(p.tick(9'000).size(), 6u);
    ASSERT_EQ(p.tier(), 3);
    p.set_neighbours({{1, 30, true, false}});
    p.on_have(1, 6, 0x0F, 0);
    util::Mulberry32 rnd(3);
    std::vector<std::uint8_t> layers;
    for (const auto& r : p.schedule(9'000, rnd)) layers.push_back(r.layer);
    EXPECT_EQ(layers,
              metered ? (std::vector<std::uint8_t>{0, 3}) : (std::vector<std::uint8_t>{0, 2, 3}));
  }
}

// A stall, or a play below the chosen tier, lowers the tier at once, while raising it takes six
// good plays and spare download rate. A Play lists whether there was audio, the seq and the tier
// shown.
TEST(SwarmPeer, TheTierFollowsHowPlaysGo) {
  auto p = make_peer(viewer_config(3'000));  // x = 2,400
  ASSERT_EQ(p.tier(), 2);
  auto plays = p.tick(4'000);
  EXPECT_EQ(plays, (std::vector<Play>{{false, 0, 0}})) << "seq 0 has no audio";
  EXPECT_EQ(p.tier(), 1) << "a stall lowers the tier";
  EXPECT_EQ(p.counters().stalls, 1u);
  for (std::uint64_t s = 1; s <= 6; ++s) hold(p, s, {0, 1});
  for (std::uint64_t s = 1; s <= 5; ++s) {
    EXPECT_EQ(p.tick(4'000 + 1'000 * s), (std::vector<Play>{{true, s, 1}}));
    EXPECT_EQ(p.tier(), 1) << s;
  }
  EXPECT_EQ(p.tick(10'000), (std::vector<Play>{{true, 6, 1}}));
  EXPECT_EQ(p.tier(), 2) << "the sixth ok play at 2,400 >= 1.5 x 540";

  // The tier is 2 here, which calls for layer 2. It is missing, so layer 1 is the best usable one,
  // and that counts as a fallback.
  hold(p, 7, {0, 1, 3});
  EXPECT_EQ(p.tick(11'000), (std::vector<Play>{{true, 7, 1}})) << "layer 3 is not wanted at 2";
  EXPECT_EQ(p.counters().fallback, 1u) << "below the tier chosen";
  EXPECT_EQ(p.tier(), 1);
  // Seqs 1 to 7 played at tier 1. The stall at seq 0 is not counted as played.
  EXPECT_EQ(p.counters().played, (std::array<std::uint64_t, 4>{0, 7, 0, 0}));

  struct Case {
    std::array<bool, 4> holds;
    std::uint8_t tier;
    PlayedTier want;
  };
  // The result is the highest held layer not above the tier, and audio is reported apart from it.
  // Holding layers 1 to 3 without layer 0 thus gives tier 3 with no audio.
  for (const auto& c : {Case{{true, true, false, true}, 3, {true, 3}},
                        Case{{true, true, true, false}, 3, {true, 2}},
                        Case{{true, true, false, false}, 3, {true, 1}},
                        Case{{true, false, false, false}, 2, {true, 0}},
                        Case{{false, true, true, true}, 3, {false, 3}},
                        Case{{true, true, true, true}, 0, {true, 0}}}) {
    const auto got = played_tier(c.holds, c.tier);
    EXPECT_EQ(std::make_pair(got.audio, got.tier), std::make_pair(c.want.audio, c.want.tier));
  }

  auto slow = make_peer(viewer_config(700));  // x = 560: tier 2 but under 1.2 x 540
  ASSERT_EQ(slow.tier(), 2);
  hold(slow, 0, {0, 2});
  EXPECT_EQ(slow.tick(4'000), (std::vector<Play>{{true, 0, 2}}));
  EXPECT_EQ(slow.tier(), 2) << "ok at 560 >= 540 keeps the tier";
}

// The tier of a seq is fixed when it is first scheduled. Without that, lowering the limit would
// waste video already pulled and count its play as a fallback.
TEST(SwarmPeer, TheTierChosenAtFirstSchedulingHolds) {
  auto p = make_peer(viewer_config(3'000));
  p.set_neighbours({{1, 30, true, false}});
  util::Mulberry32 rnd(9);
  (void)p.schedule(0, rnd);  // seqs 0-3 are pulled at tier 2
  // Layer 1 is held as well, so playing at tier 2 after the limit drops is a choice and not the
  // lack of anything lower.
  for (std::uint64_t s = 0; s < 7; ++s) hold(p, s, {0, 1, 2});
  EXPECT_EQ(p.tick(4'000), (std::vector<Play>{{true, 0, 2}}));
  p.set_max_tier(1);
  EXPECT_EQ(p.tier(), 1);
  EXPECT_EQ(p.tick(5'000), (std::vector<Play>{{true, 1, 2}})) << "pulled at 2, played at 2";
  EXPECT_EQ(p.counters().fallback, 0u);
}

TEST(SwarmPeer, PlayingDropsWhatIsFarBehind) {
  auto p = make_peer(viewer_config(), 0);
  for (std::uint64_t s = 0; s <= 20; ++s) hold(p, s, {0, 2});
  // The last seq due at 16,000 is 12, which moves play to 13. Seqs below 13 - 8 = 5 are dropped,
  // leaving 5 to 20: 16 seqs with two layers each.
  const auto plays = p.tick(16'000);  // seqs 0 to 12
  EXPECT_EQ(plays.size(), 13u);
  EXPECT_EQ(p.play(), 13u);
  EXPECT_FALSE(p.stored(4, 0)) << "9 behind";
  EXPECT_TRUE(p.stored(5, 0)) << "8 behind";
  EXPECT_EQ(p.store_size(), 2u * 16);
  EXPECT_TRUE(p.tick(16'999).empty());
}

TEST(SwarmPeer, PushTargets) {
  auto c = viewer_config(2'000, 10'000);
  auto p = make_peer(c);
  p.set_neighbours({{1, 50, true, false},
                    {2, 10, true, true},
                    {3, 5, false, false},
                    {4, 30, true, false},
                    {5, 30, true, false},
                    {6, 20, true, false},
                    {7, 90, true, false}});
  // Seed 2 and non-relaying 3 are left out although they are nearest. The rest go by round-trip
  // time, with 4 ahead of 5 on a tie, and the list is cut to three.
  EXPECT_EQ(p.push_targets(), (std::vector<std::uint32_t>{6, 4, 5})) << "8,000 / 2,409 = 3";
  p.set_neighbours({{2, 10, true, true}, {3, 5, false, false}});
  EXPECT_TRUE(p.push_targets().empty()) << "no relaying neighbour";
  auto weak = make_peer(viewer_config(2'000, 100));
  weak.set_neighbours({{1, 50, true, false}, {2, 40, true, false}});
  // 0.8 x 100 kbps does not pay for even one target, but the count is raised to one and the
  // nearest relay is taken.
  EXPECT_EQ(weak.push_targets(), (std::vector<std::uint32_t>{2})) << "at least one";
}

TEST(SwarmPeer, ASeedIsAskedAtAPenalty) {
  // The random part adds less than 40, so the seed's 20 + 600 = 620 stays above the other's
  // highest possible score of about 540. Fifty generator seeds check that chance does not change
  // the pick.
  for (std::uint32_t r = 0; r < 50; ++r) {
    auto p = make_peer();
    p.set_neighbours({{1, 20, true, true}, {2, 500, true, false}});
    p.on_have(1, 0, 0x01, 0);
    p.on_have(2, 0, 0x01, 0);
    util::Mulberry32 rnd(r);
    const auto reqs = p.schedule(0, rnd);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].index, 2u) << "620 + r x 40 loses to 500 + r x 40";
  }
  auto p = make_peer();
  p.set_neighbours({{1, 20, true, true}, {3, 20, false, false}});
  p.on_have(1, 0, 0x01, 0);
  p.on_have(3, 0, 0x01, 0);
  util::Mulberry32 rnd(1);
  EXPECT_EQ(p.schedule(0, rnd), (std::vector<Request>{{0, 1, 0}}))
      << "a seed alone is asked; a neighbour that does not relay never is";
}

TEST(SwarmPeer, SetNeighboursKeepsTheStateOfKeptNeighbours) {
  auto p = make_peer(viewer_config(), 40);
  p.set_neighbours({{1, 20, true, false}, {2, 30, true, false}});
  p.on_have(1, 41, 0x03, 900);
  // Neighbour 1 is named again with different values, which are ignored. Neighbour 2 is missing
  // from the list and is dropped, and the kept neighbour comes before the new one whatever the
  // order given.
  p.set_neighbours({{3, 10, false, true}, {1, 99, false, false}});
  const auto& n = p.neighbours();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].index, 1u);
  EXPECT_EQ(n[0].rtt_ms, 20) << "kept as it was";
  EXPECT_EQ(n[0].role, role::kRelays);
  EXPECT_TRUE(n[0].holds(41, 1));
  EXPECT_EQ(n[0].busy_until, 900u);
  EXPECT_EQ(n[1].index, 3u);
  // A seed carries the relay role too, even when its relay flag is passed as false.
  EXPECT_EQ(n[1].role, role::kRelays | role::kSeed);
  EXPECT_EQ(n[1].base, 40u) << "a new window starts at play";
}

TEST(SwarmPeer, AChokeFreesTheRequestForAnotherHolder) {
  auto p = make_peer(viewer_config(200));  // tier 0: audio only
  p.set_neighbours({{1, 20, true, false}, {2, 300, true, false}});
  p.on_have(1, 0, 0x01, 0);
  p.on_have(2, 0, 0x01, 0);
  util::Mulberry32 rnd(2);
  EXPECT_EQ(p.schedule(0, rnd), (std::vector<Request>{{0, 1, 0}}));
  p.on_choke(2, 0, 0, 50);  // not the one asked: the request stays
  EXPECT_TRUE(p.in_flight(0, 0));
  p.on_choke(1, 0, 0, 2'000);
  EXPECT_FALSE(p.in_flight(0, 0));
  // Just 100 ms have passed, so this is not the one-second repeat. The choke freed the request,
  // neighbour 1 is busy until 2,000, and neighbour 2's wait ended at 50.
  EXPECT_EQ(p.schedule(100, rnd), (std::vector<Request>{{0, 2, 0}}));
}

// The neighbour has layers to offer and the clock is far past the first play time, yet nothing is
// requested, played or dropped. The publisher still advertises and serves what it holds.
TEST(SwarmPeer, ThePublisherNeverSchedulesOrPlays) {
  auto c = viewer_config(5'000, 20'000);
  c.publisher = true;
  auto p = make_peer(c);
  p.set_neighbours({{1, 20, true, false}});
  p.on_have(1, 0, 0x0F, 0);
  hold(p, 0, {0, 1, 2, 3});
  util::Mulberry32 rnd(1);
  EXPECT_TRUE(p.schedule(100'000, rnd).empty());
  EXPECT_TRUE(p.tick(100'000).empty());
  EXPECT_EQ(p.play(), 0u);
  EXPECT_EQ(p.store_size(), 4u);
  EXPECT_EQ(p.advertise(0), std::make_pair(true, std::uint8_t{0x0F}));
  EXPECT_EQ(p.on_request(0, 0, 3).kind, Answer::Kind::Serve);
}

}  // namespace
}  // namespace wxr::calls::swarm
