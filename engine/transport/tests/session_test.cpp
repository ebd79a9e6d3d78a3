#include "transport/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/wire.h"
#include "transport/tests/channel_fixtures.h"

namespace wxr {
namespace {

constexpr std::uint64_t kConnId = 0x0102030405060708;

Secret<32> key_of(std::uint8_t fill) {
  ByteArray<32> b;
  b.fill(fill);
  return Secret<32>(b);
}

// Two ends of one connection: a sends with k1, b with k2.
struct Pair {
  explicit Pair(Suite suite)
      : a(suite, key_of(1), key_of(2), kConnId), b(suite, key_of(2), key_of(1), kConnId) {}
  Session a;
  Session b;
};

Bytes text(std::size_t n, std::uint8_t fill = 0xAB) { return Bytes(n, fill); }

class SessionSuites : public ::testing::TestWithParam<std::uint16_t> {};
INSTANTIATE_TEST_SUITE_P(Both, SessionSuites, ::testing::Values(Suite::kChaCha, Suite::kAesGcm));

TEST_P(SessionSuites, RoundTripBothDirectionsWithHeaderLayout) {
  Pair p(Suite{GetParam()});
  SealedPacket s = p.a.seal(Bytes{'h', 'i'});
  EXPECT_EQ(s.packet_number, 0u);
  ASSERT_GE(s.datagram.size(), session::kHeaderLen);
  const Bytes header(s.datagram.begin(), s.datagram.begin() + 19);
  EXPECT_EQ(hex_lower(header),
            "0110"
            "0102030405060708"
            "00"
            "0000000000000000");

  auto o = p.b.open(s.datagram);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->packet_number, 0u);
  EXPECT_EQ(o->plaintext.size(), 64u);
  EXPECT_EQ(o->plaintext[0], 'h');
  EXPECT_EQ(o->plaintext[1], 'i');
  EXPECT_TRUE(std::all_of(o->plaintext.begin() + 2, o->plaintext.end(),
                          [](std::uint8_t c) { return c == 0; }));

  SealedPacket back = p.b.seal(text(300));
  auto ob = p.a.open(back.datagram);
  ASSERT_TRUE(ob.has_value());
  EXPECT_EQ(ob->plaintext.size(), 512u);
  // The direction keys differ: a cannot open its own packet.
  Pair q(Suite{GetParam()});
  EXPECT_EQ(q.a.open(q.a.seal(text(1)).datagram).error(), SessionError::Decrypt);
}

TEST_P(SessionSuites, PaddingSizes) {
  struct Case {
    std::size_t plain;
    std::size_t padded;
  };
  const Case cases[] = {{0, 64},      {1, 64},      {64, 64},    {65, 128},
                        {129, 256},   {257, 512},   {513, 1024}, {1025, 1180},
                        {1180, 1180}, {1181, 1181}, {2000, 2000}};
  for (const Case& c : cases) {
    Pair p(Suite{GetParam()});
    SealedPacket s = p.a.seal(text(c.plain));
    EXPECT_EQ(s.datagram.size(), c.padded + session::kOverhead) << c.plain;
    auto o = p.b.open(s.datagram);
    ASSERT_TRUE(o.has_value()) << c.plain;
    EXPECT_EQ(o->plaintext.size(), c.padded) << c.plain;
    EXPECT_EQ(std::count(o->plaintext.begin(), o->plaintext.end(), 0xAB),
              static_cast<std::ptrdiff_t>(c.plain));
  }
  Pair p(Suite{GetParam()});
  EXPECT_EQ(p.a.seal({}).datagram.size(), 99u);
  EXPECT_EQ(p.a.seal(text(1180)).datagram.size(), 1215u);
}

TEST(Session, SealWipesThePlaintextBufferIncludingSpareCapacity) {
  Pair p(Suite{Suite::kChaCha});
  // Observe the wipes: the buffer handed in must be wiped over its whole capacity.
  static std::vector<std::pair<const void*, std::size_t>> wiped;
  wiped.clear();
  secret_testing::set_wipe_observer(
      [](const void* ptr, std::size_t n) { wiped.emplace_back(ptr, n); });
  for (std::size_t reserve : {std::size_t{1180}, std::size_t{10}}) {
    Bytes plain = text(10);
    plain.reserve(reserve);
    const void* buf = plain.data();
    const std::size_t cap = plain.capacity();
    (void)p.a.seal(std::move(plain));
    const bool seen = std::any_of(wiped.begin(), wiped.end(),
                                  [&](const auto& w) { return w.first == buf && w.second >= cap; });
    EXPECT_TRUE(seen) << "capacity " << reserve;
  }
  secret_testing::set_wipe_observer(nullptr);
}

// The caller-buffer forms give the same datagrams and plaintexts as the owning ones,
// reuse the buffers they are given, and leave nothing behind on a refusal.
TEST_P(SessionSuites, CallerBufferFormsMatchAndReuseTheirBuffers) {
  Pair owning(Suite{GetParam()}), reusing(Suite{GetParam()});
  Bytes plain, datagram, opened;
  plain.reserve(session::kMaxPlaintext);
  datagram.reserve(session::kMaxPlaintext + session::kOverhead);
  const std::uint8_t* const dgram_at = datagram.data();
  for (std::size_t len : {std::size_t{0}, std::size_t{300}, std::size_t{1180}, std::size_t{5}}) {
    SCOPED_TRACE(len);
    const SealedPacket expected = owning.a.seal(text(len));
    plain.assign(len, 0xAB);
    EXPECT_EQ(reusing.a.seal_into(plain, datagram), expected.packet_number);
    EXPECT_EQ(datagram, expected.datagram);
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(datagram.data(), dgram_at);

    auto pn = reusing.b.open_into(datagram, opened);
    ASSERT_TRUE(pn.has_value());
    EXPECT_EQ(*pn, expected.packet_number);
    EXPECT_EQ(opened, owning.b.open(expected.datagram)->plaintext);
  }
  Bytes forged = owning.a.seal(text(40)).datagram;
  forged.back() ^= 1;
  EXPECT_EQ(reusing.b.open_into(forged, opened).error(), SessionError::Decrypt);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(reusing.b.open_into(ByteView(forged).first(5), opened).error(),
            SessionError::Truncated);
  EXPECT_TRUE(opened.empty());
}

// A sender with every datagram 0..n-1 kept, for scripted delivery orders.
struct Recorded {
  explicit Recorded(std::size_t n) : pair(Suite{Suite::kChaCha}) {
    for (std::size_t i = 0; i < n; ++i) sent.push_back(pair.a.seal(text(4)).datagram);
  }
  Pair pair;
  std::vector<Bytes> sent;
};

TEST(Session, ReplayWindowTable) {
  constexpr bool ok = true;
  constexpr bool replay = false;
  struct Step {
    std::uint64_t pn;
    bool accepted;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"duplicate", {{5, ok}, {5, replay}}},
      {"1024 below the highest", {{1024, ok}, {0, replay}}},
      {"1023 below and unseen", {{1024, ok}, {1, ok}, {1, replay}}},
      {"out of order within the window",
       {{10, ok}, {3, ok}, {7, ok}, {1, ok}, {9, ok}, {2, ok}, {3, replay}, {10, replay}}},
      {"carry across words",
       {{0, ok},
        {70, ok},
        {0, replay},
        {63, ok},
        {130, ok},
        {0, replay},
        {63, replay},
        {70, replay},
        {64, ok},
        {129, ok},
        {129, replay}}},
      {"whole-word shift", {{3, ok}, {131, ok}, {3, replay}, {4, ok}, {131 - 64, ok}}},
      {"gap of the full window clears it",
       {{0, ok}, {5, ok}, {1029, ok}, {5, replay}, {6, ok}, {1028, ok}}},
      {"gap beyond the window", {{0, ok}, {2000, ok}, {0, replay}, {1999, ok}, {977, ok}}},
  };
  for (const Case& c : cases) {
    Recorded r(2001);
    for (const Step& s : c.steps) {
      auto o = r.pair.b.open(r.sent[s.pn]);
      if (s.accepted) {
        EXPECT_TRUE(o.has_value()) << c.name << " pn " << s.pn;
      } else {
        EXPECT_EQ(o.error(), SessionError::Replay) << c.name << " pn " << s.pn;
      }
    }
  }
}

TEST(Session, ReplayWindowMatchesAModelUnderRandomOrder) {
  Recorded r(3000);
  std::mt19937 rng(7);
  std::vector<std::uint64_t> order;
  for (std::uint64_t i = 0; i < 3000; ++i) order.push_back(i);
  for (std::uint64_t i = 0; i < 1500; ++i) order.push_back(rng() % 3000);  // duplicates
  // Local shuffles keep most packets near each other, some far apart.
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    std::size_t j = i + rng() % std::min<std::size_t>(1500, order.size() - i);
    std::swap(order[i], order[j]);
  }
  std::set<std::uint64_t> seen;
  std::optional<std::uint64_t> highest;
  std::size_t accepted = 0;
  for (std::uint64_t pn : order) {
    const bool expect = !seen.count(pn) && (!highest || pn > *highest || *highest - pn < 1024);
    auto o = r.pair.b.open(r.sent[pn]);
    ASSERT_EQ(o.has_value(), expect) << "pn " << pn;
    if (o) {
      ++accepted;
      seen.insert(pn);
      highest = std::max(highest.value_or(pn), pn);
    } else {
      ASSERT_EQ(o.error(), SessionError::Replay);
    }
  }
  EXPECT_GT(accepted, 1000u);
}

TEST_P(SessionSuites, SendRekeyAfterTwoToTheTwentyAndReceiverFollows) {
  Pair p(Suite{GetParam()});
  const Bytes first = p.a.seal(text(3)).datagram;
  ASSERT_TRUE(p.b.open(first).has_value());
  // As if 2^20 - 2 more packets had been sealed since: the next is the 2^20th.
  p.a.set_send_state_for_testing(session::kRekeyAfter - 1, session::kRekeyAfter - 1);
  SealedPacket late = p.a.seal(text(3));
  EXPECT_EQ(late.packet_number, session::kRekeyAfter - 1);
  EXPECT_EQ(late.datagram[10], 0);
  SealedPacket next = p.a.seal(text(3));  // the 1,048,577th
  EXPECT_EQ(next.packet_number, session::kRekeyAfter);
  EXPECT_EQ(next.datagram[10], 1);
  EXPECT_EQ(p.a.send_phase(), 1);

  auto o = p.b.open(next.datagram);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(p.b.recv_phase(), 1);
  // The late old-phase packet opens with the previous key and changes nothing.
  ASSERT_TRUE(p.b.open(late.datagram).has_value());
  EXPECT_EQ(p.b.recv_phase(), 1);
  ASSERT_TRUE(p.b.open(p.a.seal(text(3)).datagram).has_value());

  // An old-phase packet numbered above the highest is tried with the successor: fails.
  Pair old(Suite{GetParam()});
  old.a.set_send_state_for_testing(session::kRekeyAfter + 50, 0);
  EXPECT_EQ(p.b.open(old.a.seal(text(3)).datagram).error(), SessionError::Decrypt);
  EXPECT_EQ(p.b.recv_phase(), 1);

  // The second switch goes back to phase 0 with a fresh successor key.
  p.a.set_send_state_for_testing(3 * session::kRekeyAfter, session::kRekeyAfter);
  SealedPacket third = p.a.seal(text(3));
  EXPECT_EQ(third.datagram[10], 0);
  ASSERT_TRUE(p.b.open(third.datagram).has_value());
  EXPECT_EQ(p.b.recv_phase(), 0);
}

TEST(Session, ShortAndMalformedInputs) {
  Pair p(Suite{Suite::kChaCha});
  const Bytes good = p.a.seal(text(1)).datagram;
  auto cut = [&](std::size_t n) { return ByteView(good.data(), n); };
  EXPECT_EQ(p.b.open({}).error(), SessionError::Truncated);
  EXPECT_EQ(p.b.open(cut(10)).error(), SessionError::Truncated);
  Bytes bad_phase(good.begin(), good.begin() + 12);
  bad_phase[10] = 2;
  EXPECT_EQ(p.b.open(bad_phase).error(), SessionError::Malformed);
  bad_phase.resize(11);
  EXPECT_EQ(p.b.open(bad_phase).error(), SessionError::Malformed);
  EXPECT_EQ(p.b.open(cut(18)).error(), SessionError::Truncated);
  EXPECT_EQ(p.b.open(cut(19)).error(), SessionError::Decrypt);
  EXPECT_EQ(p.b.open(cut(34)).error(), SessionError::Decrypt);
  EXPECT_EQ(p.b.open(cut(good.size() - 1)).error(), SessionError::Decrypt);
  EXPECT_TRUE(p.b.open(good).has_value());
}

TEST_P(SessionSuites, AnyChangedHeaderByteGivesDecryptAndChangesNothing) {
  Pair p(Suite{GetParam()});
  const Bytes good = p.a.seal(text(20)).datagram;
  for (std::size_t i = 0; i < session::kHeaderLen; ++i) {
    Bytes d = good;
    d[i] ^= (i == 10) ? 0x01 : 0x80;  // phase stays 0 or 1
    EXPECT_EQ(p.b.open(d).error(), SessionError::Decrypt) << "byte " << i;
  }
  // A forged packet far ahead does not move the window or the key phase.
  Bytes forged = good;
  forged[11] = 0x7F;
  forged[10] = 1;
  EXPECT_EQ(p.b.open(forged).error(), SessionError::Decrypt);
  EXPECT_FALSE(p.b.highest_received().has_value());
  EXPECT_EQ(p.b.recv_phase(), 0);
  EXPECT_TRUE(p.b.open(good).has_value());
}

// The datagram bytes come from an independent implementation: they pin the header
// layout, the nonce, the associated data, the padding and the successor key.
TEST(Session, MatchesIndependentFixtures) {
  const auto& fx = testing::ChannelFixtures::get();
  for (const std::string name : {"aes_psk", "chacha_plain"}) {
    const Bytes suite = fx["hs." + name + ".suite"];
    ASSERT_EQ(suite.size(), 2u);
    const Bytes id = fx["session." + name + ".conn_id"];
    std::uint64_t conn_id = 0;
    for (std::uint8_t b : id) conn_id = (conn_id << 8) | b;
    Session s(Suite{static_cast<std::uint16_t>(suite[0] << 8 | suite[1])},
              fx.secret<32>("hs." + name + ".key1"), fx.secret<32>("hs." + name + ".key2"),
              conn_id);
    EXPECT_EQ(hex_lower(s.seal(fx["session." + name + ".plain"]).datagram),
              hex_lower(fx["session." + name + ".pn0"]))
        << name;
    s.set_send_state_for_testing(session::kRekeyAfter, session::kRekeyAfter);
    EXPECT_EQ(hex_lower(s.seal(fx["session." + name + ".plain"]).datagram),
              hex_lower(fx["session." + name + ".pn1048576"]))
        << name;
  }
}

}  // namespace
}  // namespace wxr
