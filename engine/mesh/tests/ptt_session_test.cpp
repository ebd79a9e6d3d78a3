#include "mesh/ptt_session.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/wire.h"
#include "mesh/node.h"

namespace wxr::mesh {
namespace {

constexpr std::uint64_t kT = 1'700'000'000'000;

ByteArray<32> member(std::uint8_t n) {
  ByteArray<32> id{};
  id.fill(n);
  return id;
}
const ByteArray<32> kMe = member(0xA1), kB = member(0xB2), kC = member(0xC3), kStranger = member(0xEE);

Secret<32> secret(std::uint8_t b) {
  ByteArray<32> k;
  k.fill(b);
  return Secret<32>(k);
}

PttGroup group(std::uint8_t key = 0x42, std::optional<ByteArray<32>> admin = std::nullopt) {
  PttGroup g;
  g.conv.fill(0x16);
  g.secret = secret(key);
  g.members = {kMe, kB, kC};
  g.admin = admin;
  return g;
}

// Another member's sealing side of the same channel.
Bytes packet(const ByteArray<32>& from, std::uint32_t seq, PttKind kind, std::uint8_t prio,
             std::uint64_t time = kT, Bytes payload = {7, 7, 7}, std::string_view name = "umum",
             std::uint8_t key = 0x42) {
  const Channel c(secret(key), as_bytes(name));
  return c.seal(PttMsg{kind == PttKind::Audio ? std::move(payload) : Bytes{}, from, time, seq, kind, prio});
}

Bytes frontend_datagram(std::uint64_t time, std::size_t payload) {
  wire::Writer w;
  w.put_u64(time);
  w.put(Bytes(payload, 0x5A));
  return std::move(w).finish();
}

const SocketAddr kFront = SocketAddr::v4({127, 0, 0, 1}, 40000);

TEST(PttSession, PriorityAndChannelName) {
  struct Case {
    std::optional<ByteArray<32>> admin;
    bool emergency;
    std::uint8_t prio;
  } cases[] = {{std::nullopt, false, 1}, {kB, false, 1}, {kMe, false, 2}, {kMe, true, 3}, {kB, true, 2}};
  for (const Case& c : cases) {
    const Ptt p(group(0x42, c.admin), "ops", c.emergency, kMe);
    EXPECT_EQ(p.own_prio(), c.prio);
    EXPECT_EQ(p.name, c.emergency ? "!ops" : "ops");
  }
  // "ops" in an emergency is another channel than plain "ops".
  Ptt plain(group(), "ops", false, kMe);
  const Ptt urgent(group(), "ops", true, kMe);
  EXPECT_NE(plain.channel.tag(), urgent.channel.tag());
  EXPECT_FALSE(plain.on_packet(packet(kB, 1, PttKind::Claim, 1, kT, {}, "!ops"), nullptr, kT).floor);
}

TEST(PttSession, PressClaimThenAudioSequenceAndTx) {
  Ptt p(group(), "umum", false, kMe);
  Ptt peer(group(), "umum", false, kB);
  const Ptt::Press pr = p.press(kT);
  ASSERT_TRUE(pr.ok);
  EXPECT_EQ(pr.prio, 1);
  EXPECT_EQ((*pr.out.floor)["state"], "taken");
  EXPECT_EQ((*pr.out.floor)["mine"], true);
  // The peer sees the claim, seq 1, as "taken" by us.
  Ptt::Out got = peer.on_packet(*pr.out.packet, &kMe, kT);
  ASSERT_TRUE(got.floor);
  EXPECT_EQ((*got.floor)["holder"], hex_lower(kMe));
  EXPECT_EQ((*got.floor)["mine"], false);
  EXPECT_EQ((*got.floor)["prio"], 1);
  peer.frontend = kFront;
  for (std::uint64_t i = 0; i < 51; ++i) {
    Ptt::Out o = p.on_frontend(frontend_datagram(kT + 20 * i, 160), kFront, kT + 20 * i);
    ASSERT_TRUE(o.packet);
    if (i == 0 || i == 50) {
      ASSERT_TRUE(o.tx) << i;
      EXPECT_EQ((*o.tx)["sent"], i + 1);
      EXPECT_EQ((*o.tx)["members"], 3);
    } else {
      EXPECT_FALSE(o.tx) << i;
    }
    Ptt::Out r = peer.on_packet(*o.packet, &kMe, kT + 20 * i + 5);
    ASSERT_TRUE(r.to_frontend);
    ASSERT_EQ(r.to_frontend->size(), Ptt::kToFrontendHeader + 160);
    wire::Reader rd(*r.to_frontend);
    EXPECT_TRUE(std::ranges::equal(*rd.bytes(8), ByteView(kMe).first(8)));
    EXPECT_EQ(*rd.u32(), i + 2);  // the claim took 1
    EXPECT_EQ(*rd.u64(), kT + 20 * i);
  }
  EXPECT_EQ(p.seq, 52u);
  EXPECT_EQ(peer.frames, 51u);
  // Release: "free" here and at the peer, then the peer's statistics.
  const Ptt::Out rel = p.release(kT + 2'000);
  EXPECT_EQ((*rel.floor)["state"], "free");
  got = peer.on_packet(*rel.packet, &kMe, kT + 2'000);
  EXPECT_EQ((*got.floor)["state"], "free");
  ASSERT_TRUE(got.stats);
  EXPECT_EQ((*got.stats)["frames"], 51);
  EXPECT_EQ((*got.stats)["netMedianMs"], 5);
  EXPECT_EQ(peer.frames, 0u);
  // A release by a non-holder sends nothing.
  EXPECT_FALSE(p.release(kT + 3'000).packet);
}

TEST(PttSession, PressesAgainstPriorities) {
  // Two presses in a row are both granted with successive seq.
  Ptt p(group(), "umum", false, kMe);
  EXPECT_TRUE(p.press(kT).ok);
  EXPECT_TRUE(p.press(kT + 1).ok);
  EXPECT_EQ(p.seq, 2u);
  // Against a priority-2 talker (B claims 3, capped to 2 each time): refused with
  // B's id at own priority 1 or 2, granted at 3 (the admin in an emergency channel).
  struct Case {
    std::optional<ByteArray<32>> admin;
    bool emergency;
    std::uint8_t own;
    bool ok;
  } cases[] = {{kB, false, 1, false}, {std::nullopt, true, 2, false}, {kMe, true, 3, true}};
  for (const Case& c : cases) {
    Ptt q(group(0x42, c.admin), "umum", c.emergency, kMe);
    ASSERT_TRUE(q.on_packet(packet(kB, 1, PttKind::Claim, 3, kT, {}, q.name), nullptr, kT).floor);
    EXPECT_EQ(q.floor.prio, 2);
    const Ptt::Press pr = q.press(kT + 10);
    EXPECT_EQ(pr.prio, c.own);
    EXPECT_EQ(pr.ok, c.ok) << int(c.own);
    if (c.ok) {
      EXPECT_TRUE(pr.out.packet);
    } else {
      EXPECT_EQ(pr.holder, kB);
      EXPECT_FALSE(pr.out.packet);
      EXPECT_FALSE(pr.out.floor);
    }
  }
}

TEST(PttSession, FrontendDatagrams) {
  Ptt p(group(), "umum", false, kMe);
  // 9 bytes set the address and are not counted; 10 bytes while not holding are.
  EXPECT_FALSE(p.on_frontend(frontend_datagram(kT, 1), kFront, kT).packet);
  EXPECT_EQ(p.frontend, kFront);
  EXPECT_EQ(p.dropped, 0u);
  EXPECT_FALSE(p.on_frontend(frontend_datagram(kT, 2), kFront, kT).packet);
  EXPECT_EQ(p.dropped, 1u);
  // Ignored: too long, not loopback, a second local source (the first one keeps it).
  const SocketAddr other = SocketAddr::v4({127, 0, 0, 1}, 40001);
  const SocketAddr lan = SocketAddr::v4({192, 168, 1, 9}, 40000);
  EXPECT_FALSE(p.on_frontend(frontend_datagram(kT, 1'492), kFront, kT).packet);
  EXPECT_FALSE(p.on_frontend(frontend_datagram(kT, 5), lan, kT).packet);
  EXPECT_FALSE(p.on_frontend(frontend_datagram(kT, 5), other, kT).packet);
  EXPECT_EQ(p.dropped, 1u);
  EXPECT_EQ(p.frontend, kFront);
  ASSERT_TRUE(p.press(kT).ok);
  EXPECT_FALSE(p.on_frontend(frontend_datagram(kT, 5), other, kT).packet);
  EXPECT_TRUE(p.on_frontend(frontend_datagram(kT, 1'491), kFront, kT).packet);
  EXPECT_TRUE(p.on_frontend(frontend_datagram(kT, 1), kFront, kT).packet);  // 9 bytes as audio
  // An IPv4-mapped loopback source counts as loopback.
  Ptt q(group(), "umum", false, kMe);
  const SocketAddr mapped = SocketAddr::v4({127, 9, 8, 7}, 1).mapped();
  (void)q.on_frontend(frontend_datagram(kT, 1), mapped, kT);
  EXPECT_EQ(q.frontend, mapped);
}

TEST(PttSession, ReceiveChecks) {
  // Not a member, our own echo, an empty member list: nothing changes.
  Ptt p(group(), "umum", false, kMe);
  EXPECT_FALSE(p.on_packet(packet(kStranger, 1, PttKind::Claim, 1), nullptr, kT).floor);
  EXPECT_FALSE(p.on_packet(packet(kMe, 1, PttKind::Claim, 1), nullptr, kT).floor);
  EXPECT_FALSE(p.on_packet(packet(kB, 1, PttKind::Claim, 1, kT, {}, "umum", 0x43), nullptr, kT).floor);
  EXPECT_FALSE(p.floor.held);
  PttGroup empty = group();
  empty.members.clear();
  Ptt lonely(empty, "umum", false, kMe);
  EXPECT_FALSE(lonely.on_packet(packet(kB, 1, PttKind::Claim, 1), nullptr, kT).floor);
  // C's packet over B's connection is ignored; the same packet from the mesh applies.
  const Bytes fromC = packet(kC, 1, PttKind::Audio, 1);
  EXPECT_FALSE(p.on_packet(fromC, &kB, kT).floor);
  EXPECT_EQ(p.frames, 0u);
  const Ptt::Out o = p.on_packet(fromC, nullptr, kT);
  ASSERT_TRUE(o.floor);
  EXPECT_EQ((*o.floor)["holder"], hex_lower(kC));
  EXPECT_EQ(p.frames, 1u);
  EXPECT_FALSE(o.to_frontend);  // no front-end address yet, but counted
  // Short and mangled packets.
  Bytes bad = fromC;
  bad[3] ^= 1;
  EXPECT_FALSE(p.on_packet(bad, nullptr, kT).floor);
  EXPECT_FALSE(p.on_packet(ByteView(fromC).first(22), nullptr, kT).floor);
  EXPECT_FALSE(p.on_packet({}, nullptr, kT).floor);
}

TEST(PttSession, SilentHolderFreedByTick) {
  Ptt p(group(), "umum", false, kMe);
  ASSERT_TRUE(p.on_packet(packet(kB, 1, PttKind::Audio, 1, kT - 40), nullptr, kT).floor);
  EXPECT_FALSE(p.tick(kT + 1'500).floor);
  const Ptt::Out o = p.tick(kT + 1'501);
  ASSERT_TRUE(o.floor);
  EXPECT_EQ((*o.floor)["state"], "free");
  ASSERT_TRUE(o.stats);
  EXPECT_EQ((*o.stats)["netMedianMs"], 40);
  EXPECT_FALSE(p.tick(kT + 1'800).floor);
  // The local turn limit, once.
  ASSERT_TRUE(p.press(kT + 2'000).ok);
  const Ptt::Out lim = p.tick(kT + 2'000 + Floor::kTurnMs + 1);
  ASSERT_TRUE(lim.floor);
  EXPECT_EQ((*lim.floor)["reason"], "turn_limit");
  EXPECT_FALSE(p.tick(kT + 2'000 + Floor::kTurnMs + 300).floor);
}

TEST(PttSession, StatisticsIndices) {
  struct Case {
    std::size_t n;
    std::uint64_t median, p95;
  } cases[] = {{1, 0, 0}, {2, 1, 0}, {20, 10, 18}};
  for (const Case& c : cases) {
    Ptt p(group(), "umum", false, kMe);
    EXPECT_FALSE(p.stats_event());
    for (std::size_t i = c.n; i-- > 0;) p.latencies.push_back(i);  // sorted by the event
    p.frames = 7;
    const auto e = p.stats_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["netMedianMs"], c.median) << c.n;
    EXPECT_EQ((*e)["netP95Ms"], c.p95) << c.n;
    EXPECT_EQ((*e)["frames"], 7);
    EXPECT_TRUE(p.latencies.empty());
    EXPECT_EQ(p.frames, 0u);
  }
  // Bounded: a holder who never lets go keeps the newest 3,000 samples.
  Ptt p(group(), "umum", false, kMe);
  for (std::uint32_t i = 0; i < Ptt::kMaxLatencies + 10; ++i)
    (void)p.on_packet(packet(kB, i + 1, PttKind::Audio, 1, kT + i), nullptr, kT + i + 3);
  EXPECT_EQ(p.latencies.size(), Ptt::kMaxLatencies);
  EXPECT_EQ(p.frames, Ptt::kMaxLatencies + 10);
}

TEST(PttSession, RefreshReplacesChannelOnNewSecret) {
  Ptt p(group(0x42), "umum", false, kMe);
  (void)p.on_packet(packet(kB, 1, PttKind::Audio, 1), nullptr, kT);
  EXPECT_EQ(p.channel.senders(), 1u);
  const ByteArray<8> old_tag = p.channel.tag();
  p.refresh(group(0x42, kMe));  // same secret: channel kept, admin updated
  EXPECT_EQ(p.channel.senders(), 1u);
  EXPECT_TRUE(p.admin_is_me());
  PttGroup g = group(0x43);
  g.members = {kMe, kB};
  p.refresh(g);
  EXPECT_NE(p.channel.tag(), old_tag);
  EXPECT_EQ(p.channel.senders(), 0u);
  EXPECT_EQ(p.members.size(), 2u);
  EXPECT_FALSE(p.admin);
  p.floor.held = false;
  EXPECT_TRUE(p.on_packet(packet(kB, 2, PttKind::Audio, 1, kT + 5, {1}, "umum", 0x43), nullptr, kT + 5).floor);
}

}  // namespace
}  // namespace wxr::mesh
