#include "overlay/onion_sphinx.h"

#include <gtest/gtest.h>

#include "overlay/onion_crypto.h"
#include "overlay/tests/onion_testing.h"

namespace wxr::onion {
namespace {

using testing::CountingRng;
using testing::hops_of;
using testing::make_nodes;
using testing::TestNode;
using testing::text;
using testing::XofRng;

constexpr std::uint64_t kCapacity = 1024;

Bytes must_cell(std::span<const Hop> hops, const FinalHop& f, ByteView msg, Rng& rng) {
  auto cell = sphinx::create_cell(hops, f, msg, rng);
  EXPECT_TRUE(cell.has_value());
  return cell.value_or(Bytes{});
}

// Runs a cell through nodes in order, each with its own replay cache, and returns
// the last hop's result. Checks every relay step names the next node.
std::expected<Processed, OnionError> peel_all(const std::vector<TestNode>& nodes, Bytes cell,
                                              std::vector<ReplayCache>& caches) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto out = sphinx::process(nodes[i].secret, cell, caches[i]);
    if (!out || i + 1 == nodes.size()) return out;
    auto* relay = std::get_if<Processed::Relay>(&out->value);
    EXPECT_NE(relay, nullptr) << "hop " << i;
    if (relay == nullptr) return std::unexpected(OnionError::Malformed);
    EXPECT_EQ(relay->next, nodes[i + 1].id);
    EXPECT_EQ(relay->delay_ms, 10 * (i + 1));
    EXPECT_EQ(relay->cell.size(), kCellLen);
    EXPECT_NE(relay->cell, cell) << "a cell must change on every link";
    cell = relay->cell;
  }
  return std::unexpected(OnionError::Malformed);
}

TEST(Sphinx, SizesAreFixed) {
  EXPECT_EQ(kHeaderLen, 304u);
  EXPECT_EQ(kPayloadLen, 896u);
  EXPECT_EQ(kMessageLen, 880u);
  EXPECT_EQ(sizeof(SphinxHeader), 304u);
  EXPECT_EQ(sizeof(HopKeys), kHopKeysLen);
}

TEST(Sphinx, EveryRouteLengthPeelsAndDelivers) {
  XofRng rng("routes");
  for (std::size_t n = 1; n <= kMaxHops; ++n) {
    for (std::size_t len : {0u, 1u, 403u, 880u}) {
      const auto nodes = make_nodes(n);
      const auto hops = hops_of(nodes);
      Bytes msg(len);
      rng.fill(msg);
      const Bytes cell = must_cell(hops, FinalHop{FinalHop::Deliver{}}, msg, rng);
      ASSERT_EQ(cell.size(), kCellLen);
      std::vector<ReplayCache> caches(n, ReplayCache(kCapacity));
      auto out = peel_all(nodes, cell, caches);
      ASSERT_TRUE(out) << n << " hops: error " << int(out.error());
      auto* d = std::get_if<Processed::Deliver>(&out->value);
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(std::equal(msg.begin(), msg.end(), d->message.begin())) << n << "/" << len;
    }
  }
}

TEST(Sphinx, DropCellEndsAtTheLastHop) {
  XofRng rng("drop");
  const auto nodes = make_nodes(2);
  const auto hops = hops_of(nodes);
  std::vector<ReplayCache> caches(2, ReplayCache(kCapacity));
  auto out = peel_all(nodes, must_cell(hops, FinalHop{FinalHop::Drop{}}, {}, rng), caches);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<Processed::Drop>(out->value));
}

TEST(Sphinx, BuilderRefusals) {
  XofRng rng("refusals");
  const auto five = hops_of(make_nodes(5));
  const std::span<const Hop> all(five);
  const FinalHop deliver{FinalHop::Deliver{}};
  struct Case {
    const char* name;
    std::size_t hops;
    std::size_t len;
    FinalHop final_hop;
    OnionError want;
  } cases[] = {
      {"no hops", 0, 10, deliver, OnionError::Malformed},
      {"five hops", 5, 10, deliver, OnionError::Malformed},
      {"message too long", 3, 881, deliver, OnionError::TooLong},
      {"too long is checked first", 0, 881, deliver, OnionError::TooLong},
      {"reply descriptor", 3, 10, FinalHop{FinalHop::Reply{}}, OnionError::Malformed},
  };
  for (const auto& c : cases) {
    auto cell = sphinx::create_cell(all.first(c.hops), c.final_hop, Bytes(c.len), rng);
    ASSERT_FALSE(cell) << c.name;
    EXPECT_EQ(cell.error(), c.want) << c.name;
  }
  EXPECT_EQ(sphinx::sphinx_build_header(all.first(0), deliver, rng).error(), OnionError::Malformed);
  // A low-order public key makes the shared secret all zero.
  std::vector<Hop> bad = {five[0], five[1]};
  bad[1].public_key = {};
  EXPECT_EQ(sphinx::create_cell(bad, deliver, {}, rng).error(), OnionError::BadPoint);
}

TEST(Sphinx, RandomPaddingOnlyWhereTheLayoutLeavesRoom) {
  XofRng inner("padding");
  const FinalHop deliver{FinalHop::Deliver{}};
  struct Case {
    std::size_t hops;
    std::size_t len;
    std::vector<std::size_t> fills;  // ephemeral secret, beta padding, payload padding
  } cases[] = {
      {1, 0, {32, 192, 880}},
      {2, 10, {32, 128, 870}},
      {4, 10, {32, 0, 870}},
      {4, 880, {32, 0, 0}},
  };
  for (const auto& c : cases) {
    CountingRng rng(inner);
    const auto hops = hops_of(make_nodes(c.hops));
    ASSERT_TRUE(sphinx::create_cell(hops, deliver, Bytes(c.len), rng));
    EXPECT_EQ(rng.fills, c.fills) << c.hops << " hops";
  }
}

TEST(Sphinx, LastHopBetaHoldsFinalBlockThenPaddingOrFiller) {
  XofRng rng("beta layout");
  for (std::size_t n : {1u, 4u}) {
    const auto nodes = make_nodes(n);
    const auto hops = hops_of(nodes);
    auto built = sphinx::sphinx_build_header(hops, FinalHop{FinalHop::Drop{}}, rng);
    ASSERT_TRUE(built);
    // Peel down to the last hop's beta.
    Bytes cell(built->header.bytes.begin(), built->header.bytes.end());
    cell.resize(kCellLen, 0);
    ReplayCache cache(kCapacity);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      auto out = sphinx::process(nodes[i].secret, cell, cache);
      ASSERT_TRUE(out);
      cell = std::get<Processed::Relay>(out->value).cell;
    }
    Bytes beta(cell.begin() + kAlphaLen, cell.begin() + kAlphaLen + kBetaLen);
    crypto::xor_stream(built->keys[n - 1].rho, 0, beta);
    EXPECT_EQ(beta[0], 4);
    const std::uint32_t delay = (beta[1] << 24) | (beta[2] << 16) | (beta[3] << 8) | beta[4];
    EXPECT_EQ(delay, hops[n - 1].delay_ms);
    EXPECT_TRUE(std::all_of(beta.begin() + 5, beta.begin() + 64, [](auto b) { return b == 0; }));
    // One hop: 192 random bytes follow. Four hops: the filler, which the last hop's
    // stream turns back into the earlier hops' streams, not into zeros.
    EXPECT_FALSE(std::all_of(beta.begin() + 64, beta.end(), [](auto b) { return b == 0; }));
  }
}

TEST(Sphinx, ProcessRefusesWrongLengthsWithoutTouchingTheCache) {
  XofRng rng("lengths");
  const auto nodes = make_nodes(1);
  const Bytes cell = must_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, {}, rng);
  ReplayCache cache(kCapacity);
  for (std::size_t len : {0u, 1199u, 1201u}) {
    Bytes c = cell;
    c.resize(len, 0);
    EXPECT_EQ(sphinx::process(nodes[0].secret, c, cache).error(), OnionError::Malformed) << len;
  }
  EXPECT_TRUE((cache.size() == 0));
  Bytes zero_alpha = cell;
  std::fill_n(zero_alpha.begin(), 32, 0);
  EXPECT_EQ(sphinx::process(nodes[0].secret, zero_alpha, cache).error(), OnionError::BadPoint);
  EXPECT_TRUE((cache.size() == 0));
}

TEST(Sphinx, EveryTamperedHeaderByteIsRefusedAtTheFirstHop) {
  XofRng rng("tamper");
  const auto nodes = make_nodes(3);
  const Bytes cell = must_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, text("hi"), rng);
  ReplayCache cache(kCapacity);
  for (std::size_t at = 0; at < kHeaderLen; ++at) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      // X25519 ignores the top bit of alpha: that twin is the same cell (own test).
      if (at == kAlphaLen - 1 && bit == 0x80) continue;
      Bytes bad = cell;
      bad[at] ^= bit;
      auto out = sphinx::process(nodes[0].secret, bad, cache);
      ASSERT_FALSE(out) << "byte " << at;
      if (at < kAlphaLen) {
        EXPECT_TRUE(out.error() == OnionError::BadMac || out.error() == OnionError::BadPoint)
            << "byte " << at;
      } else {
        EXPECT_EQ(out.error(), OnionError::BadMac) << "byte " << at;
      }
    }
  }
  EXPECT_TRUE((cache.size() == 0));
}

TEST(Sphinx, TopBitOfAlphaGivesTheSameTagSoItCountsAsAReplay) {
  XofRng rng("top bit");
  const auto nodes = make_nodes(2);
  const Bytes cell = must_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, {}, rng);
  ReplayCache cache(kCapacity);
  ASSERT_TRUE(sphinx::process(nodes[0].secret, cell, cache));
  Bytes twin = cell;
  twin[31] ^= 0x80;
  EXPECT_EQ(sphinx::process(nodes[0].secret, twin, cache).error(), OnionError::Replay);
}

TEST(Sphinx, ReplayAndWrongKey) {
  XofRng rng("replay");
  const auto nodes = make_nodes(2);
  const auto other = TestNode::make("stranger");
  const Bytes cell = must_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, {}, rng);
  ReplayCache cache(kCapacity);
  EXPECT_EQ(sphinx::process(other.secret, cell, cache).error(), OnionError::BadMac);
  EXPECT_EQ(sphinx::process(nodes[1].secret, cell, cache).error(), OnionError::BadMac);
  EXPECT_TRUE((cache.size() == 0));
  ASSERT_TRUE(sphinx::process(nodes[0].secret, cell, cache));
  EXPECT_EQ(sphinx::process(nodes[0].secret, cell, cache).error(), OnionError::Replay);
}

TEST(Sphinx, TamperedPayloadFailsAtTheLastHopAndStaysRecorded) {
  XofRng rng("payload");
  const auto nodes = make_nodes(3);
  const Bytes cell = must_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, text("x"), rng);
  for (std::size_t at : {kHeaderLen, kHeaderLen + 31, kHeaderLen + 32, kCellLen - 1}) {
    Bytes bad = cell;
    bad[at] ^= 0x04;
    std::vector<ReplayCache> caches(3, ReplayCache(kCapacity));
    auto out = peel_all(nodes, bad, caches);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), OnionError::BadPayload) << at;
    EXPECT_EQ(caches[2].size(), 1u);
  }
}

TEST(Sphinx, UnknownRoutingTypeIsMalformedAndRecorded) {
  // A hop that builds its own header can put any type into the block; the MAC is
  // valid, so the tag is kept even though the block is refused.
  XofRng rng("type");
  const auto node = TestNode::make("solo");
  const Hop hop = node.hop();
  auto built = sphinx::sphinx_build_header(std::span(&hop, 1), FinalHop{FinalHop::Drop{}}, rng);
  ASSERT_TRUE(built);
  auto& keys = built->keys[0];
  Bytes beta(built->header.beta().begin(), built->header.beta().end());
  crypto::xor_stream(keys.rho, 0, beta);
  beta[0] = 9;
  crypto::xor_stream(keys.rho, 0, beta);
  const ByteArray<32> mac = blake3::keyed_hash(keys.mu, beta);
  Bytes cell(built->header.alpha().begin(), built->header.alpha().end());
  cell.insert(cell.end(), beta.begin(), beta.end());
  cell.insert(cell.end(), mac.begin(), mac.begin() + 16);
  cell.resize(kCellLen, 0);
  ReplayCache cache(kCapacity);
  EXPECT_EQ(sphinx::process(node.secret, cell, cache).error(), OnionError::Malformed);
  EXPECT_EQ(sphinx::process(node.secret, cell, cache).error(), OnionError::Replay);
}

TEST(Sphinx, FinalHopDescriptorBytes) {
  ReplyId id;
  id.fill(0xab);
  EXPECT_EQ(FinalHop{FinalHop::Deliver{}}.encode(), Bytes{0});
  EXPECT_EQ(FinalHop{FinalHop::Drop{}}.encode(), Bytes{2});
  const Bytes reply = FinalHop{FinalHop::Reply{id}}.encode();
  ASSERT_EQ(reply.size(), 17u);
  auto back = FinalHop::decode(reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<FinalHop::Reply>(back->value).id, id);
  for (const Bytes& bad : {Bytes{}, Bytes{3}, Bytes{0, 0}, Bytes{1, 2}}) {
    EXPECT_EQ(FinalHop::decode(bad).error(), OnionError::Malformed);
  }
}

}  // namespace
}  // namespace wxr::onion

namespace wxr::onion {
namespace {

std::vector<std::size_t>* g_wiped = nullptr;

void record_wipe(const void*, std::size_t n) {
  if (g_wiped != nullptr) g_wiped->push_back(n);
}

std::size_t wipes_of(const std::vector<std::size_t>& wiped, std::size_t n) {
  return std::count(wiped.begin(), wiped.end(), n);
}

TEST(SphinxWipe, SecretIntermediatesAreWiped) {
  XofRng rng("wipe");
  const auto nodes = make_nodes(3);
  std::vector<std::size_t> wiped;
  g_wiped = &wiped;
  secret_testing::set_wipe_observer(&record_wipe);
  auto cell = sphinx::create_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, text("w"), rng);
  const auto built = wiped;
  wiped.clear();
  ReplayCache cache(kCapacity);
  auto out = sphinx::process(nodes[0].secret, *cell, cache);
  secret_testing::set_wipe_observer(nullptr);
  g_wiped = nullptr;
  ASSERT_TRUE(cell && out);

  // Building: the 208-byte derivation of each hop, its three keys, and at least the
  // ephemeral secret, the three shared secrets and the three blinding factors.
  EXPECT_GE(wipes_of(built, kHopKeysLen), 3u);
  EXPECT_GE(wipes_of(built, 128), 3u);
  EXPECT_GE(wipes_of(built, 32), 1u + 3 + 3 + 2 * 3);
  // Processing: the derivation, pi, rho, mu, the shared secret, the blinding factor,
  // the decrypted routing blocks and the payload copy.
  EXPECT_GE(wipes_of(wiped, kHopKeysLen), 1u);
  EXPECT_GE(wipes_of(wiped, 128), 1u);
  EXPECT_GE(wipes_of(wiped, 32), 4u);
  EXPECT_GE(wipes_of(wiped, kBetaLen + kBlockLen), 1u);
  EXPECT_GE(wipes_of(wiped, kPayloadLen), 1u);
}

}  // namespace
}  // namespace wxr::onion
