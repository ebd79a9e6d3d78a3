#include "messaging/mailbox_host.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "keys/crypto.h"
#include "store/tests/temp_dir.h"

namespace wxr::mailbox {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

template <std::size_t N>
ByteArray<N> tagged(std::uint64_t v) {
  ByteArray<N> a{};
  for (std::size_t i = 0; i < 8 && i < N; ++i)
    a[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return a;
}

Item item(std::uint64_t id, std::size_t len, std::uint64_t expiry = kNow + 86400) {
  return Item{tagged<16>(id), expiry, Bytes(len, static_cast<std::uint8_t>(id))};
}

SocketAddr v4(std::uint8_t last, std::uint16_t port = 4000) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}

const WakeFn kNoWake = [](ByteView) {};

struct HostFixture : ::testing::Test {
  MemStore store;
  MailboxHost host{store};
  DepositStatus put(std::uint64_t box, const Item& it, std::optional<SocketAddr> src = std::nullopt,
                    std::uint64_t now = kNow) {
    return host.deposit_from(now, src, tagged<32>(box), it, kNoWake);
  }
  std::size_t count(std::uint64_t box) {
    const BoxState* b = host.box(tagged<32>(box));
    return b ? b->items.size() : 0;
  }
};

TEST_F(HostFixture, ItemAndBoxLimits) {
  EXPECT_EQ(put(1, item(1, kMaxSealed)), DepositStatus::Stored);
  EXPECT_EQ(put(1, item(2, kMaxSealed + 1)), DepositStatus::TooLarge);
  EXPECT_EQ(host.last_gc(), 1'700'000'000u);  // only the stored one ran a pass

  for (std::uint64_t i = 0; i < 999; ++i)
    ASSERT_EQ(put(2, item(100 + i, 1)), DepositStatus::Stored);
  EXPECT_EQ(count(2), 999u);
  EXPECT_EQ(put(2, item(5000, 1)), DepositStatus::Stored);  // the 1,000th
  EXPECT_EQ(put(2, item(5001, 1)), DepositStatus::BoxFull);
  EXPECT_EQ(put(2, item(5000, 1)), DepositStatus::Stored);  // a repeat of a stored id
  EXPECT_EQ(count(2), 1000u);

  // Default capacity: a box holds 8,388,608 bytes and not one more.
  for (std::uint64_t i = 0; i < 128; ++i) ASSERT_EQ(put(3, item(i, 65536)), DepositStatus::Stored);
  EXPECT_EQ(host.box(tagged<32>(3))->bytes, 8'388'608u);
  EXPECT_EQ(put(3, item(999, 1)), DepositStatus::BoxFull);
  EXPECT_EQ(host.total(), 65536u + 1000u + 8'388'608u);
}

TEST_F(HostFixture, DuplicateIsStoredOnce) {
  EXPECT_EQ(put(1, item(7, 100)), DepositStatus::Stored);
  EXPECT_EQ(put(1, item(7, 100)), DepositStatus::Stored);
  EXPECT_EQ(count(1), 1u);
  EXPECT_EQ(host.total(), 100u);
}

TEST_F(HostFixture, ExpiryIsClamped) {
  struct Case {
    std::uint64_t given, stored;
  } cases[] = {{0, kNow + 3600},
               {kNow, kNow + 3600},
               {kNow + 1, kNow + 1},
               {kNow + 40 * 86400, kNow + 2'592'000},
               {~std::uint64_t{0}, kNow + 2'592'000}};
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(put(1, Item{tagged<16>(++id), c.given, Bytes(1, 0)}), DepositStatus::Stored);
    EXPECT_EQ(host.box(tagged<32>(1))->items.back().item.expiry, c.stored) << c.given;
  }
}

TEST(MailboxHost, BoxCapEvictsOldestNearlyEmptyBox) {
#ifdef WXR_SANITIZE
  const std::size_t max_boxes = 5'000;  // the full 50,000 take too long here
#else
  const std::size_t max_boxes = kMaxBoxes;
#endif
  MemStore store;
  MailboxHost host(store, 0, max_boxes);
  const auto put = [&](std::uint64_t box, std::uint64_t id, std::uint64_t now) {
    return host.deposit_from(now, std::nullopt, tagged<32>(box), item(id, 16), kNoWake);
  };
  // Box 0 is the oldest; every other box is one second younger.
  for (std::uint64_t b = 0; b < max_boxes; ++b) {
    ASSERT_EQ(put(b, 1, kNow + (b ? 1 : 0)), DepositStatus::Stored);
  }
  EXPECT_EQ(put(max_boxes, 1, kNow + 1), DepositStatus::Stored);
  EXPECT_EQ(host.box(tagged<32>(0)), nullptr);
  EXPECT_EQ(host.box_count(), max_boxes);
  EXPECT_TRUE(store.keys("mbhost/" + hex_lower(tagged<32>(0))).empty());
  // Now every box holds two items: a new box has nowhere to go.
  for (std::uint64_t b = 1; b <= max_boxes; ++b)
    ASSERT_EQ(put(b, 2, kNow + 1), DepositStatus::Stored);
  EXPECT_EQ(put(max_boxes + 1, 1, kNow + 1), DepositStatus::NoRoom);
  EXPECT_EQ(host.box_count(), max_boxes);
}

TEST(MailboxHost, WakeRegistrationForAnUnknownBoxChangesNothing) {
  // A full host of boxes holding one item each: every one could be evicted.
  MemStore store;
  MailboxHost host(store, 0, 4);
  for (std::uint64_t b = 0; b < 4; ++b) {
    ASSERT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(b), item(1, 16), kNoWake),
              DepositStatus::Stored);
  }
  const auto keys_before = store.keys("mbhost/");
  for (std::uint64_t fresh = 100; fresh < 110; ++fresh) {
    host.register_wake_at(tagged<32>(fresh), as_bytes("t"), kNow + 1);
    EXPECT_EQ(host.box(tagged<32>(fresh)), nullptr);
  }
  EXPECT_EQ(host.box_count(), 4u);
  EXPECT_EQ(host.item_count(), 4u);
  EXPECT_EQ(store.keys("mbhost/"), keys_before);
  // The owner of an existing box still registers its token.
  host.register_wake_at(tagged<32>(2), as_bytes("mine"), kNow + 1);
  ASSERT_TRUE(host.box(tagged<32>(2))->token);
  EXPECT_EQ(*host.box(tagged<32>(2))->token, Bytes({'m', 'i', 'n', 'e'}));
}

TEST_F(HostFixture, AddressBoxQuotaPerHour) {
  const SocketAddr a = v4(1);
  for (std::uint64_t b = 0; b < kIpHourBoxes; ++b)
    ASSERT_EQ(put(b, item(1, 1), a), DepositStatus::Stored);
  EXPECT_EQ(put(kIpHourBoxes, item(1, 1), a), DepositStatus::NoRoom);
  EXPECT_EQ(put(kIpHourBoxes, item(1, 1), v4(1, 5555)),
            DepositStatus::NoRoom);  // port is no escape
  EXPECT_EQ(put(kIpHourBoxes, item(1, 1), SocketAddr::v4({10, 0, 0, 1}, 1).mapped()),
            DepositStatus::NoRoom);
  EXPECT_EQ(put(5, item(2, 1), a), DepositStatus::Stored);  // existing boxes still take items
  EXPECT_EQ(put(kIpHourBoxes, item(1, 1), v4(2)), DepositStatus::Stored);
  const std::uint64_t next_hour = (kNow / 3600 + 1) * 3600;
  EXPECT_EQ(put(kIpHourBoxes + 1, item(1, 1), a, next_hour), DepositStatus::Stored);
  EXPECT_EQ(host.box(tagged<32>(0))->creator, ip_key(a));
}

TEST_F(HostFixture, Ipv6AddressesShareTheirSlash64) {
  ByteArray<16> ip{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  for (std::uint64_t b = 0; b < kIpHourBoxes; ++b) {
    ip[15] = static_cast<std::uint8_t>(b);
    ip[14] = static_cast<std::uint8_t>(b >> 8);
    ASSERT_EQ(put(b, item(1, 1), SocketAddr::v6(ip, 1)), DepositStatus::Stored);
  }
  ip[9] = 0x77;
  EXPECT_EQ(put(kIpHourBoxes, item(1, 1), SocketAddr::v6(ip, 1)), DepositStatus::NoRoom);
  ip[7] = 2;  // another /64
  EXPECT_EQ(put(kIpHourBoxes, item(1, 1), SocketAddr::v6(ip, 1)), DepositStatus::Stored);
}

TEST(MailboxHost, CapacityEvictsFromTheFrontOfTheLargestBox) {
  MemStore store;
  MailboxHost host(store, 1'048'576);  // box cap 262,144, eviction goal 16,384
  const auto put = [&](std::uint64_t box, const Item& it) {
    return host.deposit_from(kNow, std::nullopt, tagged<32>(box), it, kNoWake);
  };
  for (std::uint64_t b = 1; b <= 4; ++b) {
    for (std::uint64_t i = 0; i < 16; ++i) ASSERT_EQ(put(b, item(i, 16384)), DepositStatus::Stored);
  }
  ASSERT_EQ(host.total(), 1'048'576u);
  EXPECT_EQ(put(9, item(0, 16384)), DepositStatus::Stored);
  // All four are equally large; the greatest box id loses its oldest item.
  EXPECT_EQ(host.box(tagged<32>(4))->items.size(), 15u);
  EXPECT_EQ(host.box(tagged<32>(4))->items.front().item.id, tagged<16>(1));
  EXPECT_EQ(host.total(), 1'048'576u);
  EXPECT_EQ(store.keys("mbhost/").size(), 5u + 64u);  // box records and items
}

TEST(MailboxHost, EvictionThatFreesTooLittleRefusesTheDeposit) {
  MemStore store;
  MailboxHost host(store, 1'048'576);
  for (std::uint64_t b = 1; b <= 64; ++b) {
    ASSERT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(b), item(1, 16384), kNoWake),
              DepositStatus::Stored);
  }
  EXPECT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(100), item(1, 65536), kNoWake),
            DepositStatus::NoRoom);
  EXPECT_EQ(host.box(tagged<32>(64))->items.size(), 0u);  // the victim, emptied
  EXPECT_EQ(host.box(tagged<32>(100)), nullptr);          // a refused deposit makes no box
  host.gc(kNow + 60);
  EXPECT_EQ(host.box_count(), 63u);
}

TEST(MailboxHost, RefusedBoxFullDepositEvictsNothing) {
  MemStore store;
  MailboxHost host(store, 1'048'576);
  for (std::uint64_t b = 1; b <= 4; ++b) {
    for (std::uint64_t i = 0; i < 16; ++i) {
      ASSERT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(b), item(i, 16384), kNoWake),
                DepositStatus::Stored);
    }
  }
  EXPECT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(1), item(99, 16384), kNoWake),
            DepositStatus::BoxFull);
  for (std::uint64_t b = 1; b <= 4; ++b) EXPECT_EQ(host.box(tagged<32>(b))->items.size(), 16u);
}

#ifndef WXR_SANITIZE
TEST(MailboxHost, HeavyDepositorsBoxesAreEvictedFirst) {
  MemStore store;
  MailboxHost host(store, 83'886'080);  // 80 MiB: box cap 8 MiB, goal 1.25 MiB (20 items)
  const SocketAddr heavy = v4(9);
  std::uint64_t id = 0;
  // 1,025 items of 64 KiB: just over 64 MiB this hour, spread over 9 boxes.
  for (std::uint64_t n = 0; n < 1025; ++n) {
    ASSERT_EQ(
        host.deposit_from(kNow, heavy, tagged<32>(1000 + n / 120), item(++id, 65536), kNoWake),
        DepositStatus::Stored);
  }
  // Others fill the rest with bigger boxes than any of the heavy one's.
  for (std::uint64_t b = 0; host.total() + 65536 <= host.cap(); ++b) {
    for (int i = 0; i < 128 && host.total() + 65536 <= host.cap(); ++i) {
      ASSERT_EQ(host.deposit_from(kNow, v4(static_cast<std::uint8_t>(20 + b / 2)), tagged<32>(b),
                                  item(++id, 65536), kNoWake),
                DepositStatus::Stored);
    }
  }
  const std::size_t before = host.box(tagged<32>(1000))->items.size();
  EXPECT_EQ(host.deposit_from(kNow, v4(200), tagged<32>(5000), item(++id, 65536), kNoWake),
            DepositStatus::Stored);
  EXPECT_EQ(host.box(tagged<32>(1000))->items.size(), before - 20);  // from the heavy one's box
  EXPECT_EQ(host.box(tagged<32>(0))->items.size(), 128u);
}
#endif

// Five addresses each deposit well below the heavy mark into boxes of 512 KiB,
// together far more than the host holds; a victim's box of 200 items of 4 KiB,
// larger than any flood box, was deposited by one other address. The flood evicts
// the flood, before and after a restart (depositors are kept with the items).
TEST(MailboxHost, FloodOfModerateDepositorsLeavesALightDepositorsItems) {
  MemStore store;
  constexpr std::uint64_t kCap = 16 * 1'048'576;  // box cap 4 MiB, goal 256 KiB
  const SocketAddr sender = v4(1);
  const BoxId victim = tagged<32>(7);
  std::uint64_t id = 0;
  const auto flood = [&](MailboxHost& host, std::uint64_t now) {
    for (std::uint8_t a = 0; a < 5; ++a) {
      // 12 MiB each in 64 KiB items, 8 to a box: 24 boxes of 512 KiB.
      for (std::uint64_t n = 0; n < 192; ++n) {
        ASSERT_EQ(host.deposit_from(now, v4(10 + a), tagged<32>(1000 + id / 8), item(++id, 65536),
                                    kNoWake),
                  DepositStatus::Stored);
      }
    }
  };
  {
    MailboxHost host(store, kCap);
    for (std::uint64_t i = 0; i < 200; ++i) {
      ASSERT_EQ(host.deposit_from(kNow, sender, victim, item(++id, 4096), kNoWake),
                DepositStatus::Stored);
    }
    flood(host, kNow + 1);
    EXPECT_EQ(host.box(victim)->items.size(), 200u);
    EXPECT_LE(host.total(), kCap);
    EXPECT_EQ(host.held_by(ip_key(sender)), 200u * 4096);
  }
  MailboxHost host(store, kCap);
  EXPECT_EQ(host.held_by(ip_key(sender)), 200u * 4096);
  flood(host, kNow + 7200);  // another hour: the first flood still goes first
  EXPECT_EQ(host.box(victim)->items.size(), 200u);
  EXPECT_LE(host.total(), kCap);
}

// One /64 of 2001:db8:aaaa::/48 for each n below 65,536.
SocketAddr sub64(std::uint32_t n) {
  ByteArray<16> o{0x20, 0x01, 0x0d, 0xb8, 0xaa, 0xaa};
  o[6] = static_cast<std::uint8_t>(n >> 8);
  o[7] = static_cast<std::uint8_t>(n);
  o[15] = 1;
  return SocketAddr::v6(o, 4000);
}

TEST_F(HostFixture, DepositorTableHoldsOnlyStoredDepositsAndNeverLocksOutNewcomers) {
  const auto newcomers_refused = [&](std::uint64_t first_box) {
    std::size_t refused = 0;
    for (std::uint8_t i = 1; i <= 20; ++i) {
      refused += put(first_box + i, item(i, 10), v4(i)) == DepositStatus::NoRoom;
    }
    return refused;
  };
  // Refused deposits from every /64 of one /48 leave no entries behind.
  for (std::uint32_t n = 0; n < kMaxPerIp; ++n) {
    ASSERT_EQ(put(1, item(1, kMaxSealed + 1), sub64(n)), DepositStatus::TooLarge);
  }
  EXPECT_EQ(host.per_ip_count(), 0u);
  EXPECT_EQ(newcomers_refused(100), 0u);

  // A table full of this hour's stored depositors still takes a newcomer.
  ASSERT_EQ(put(2, item(7, 1)), DepositStatus::Stored);
  for (std::uint32_t n = 0; n < kMaxPerIp; ++n) {
    ASSERT_EQ(put(2, item(7, 1), sub64(n)), DepositStatus::Stored);
  }
  EXPECT_EQ(host.per_ip_count(), kMaxPerIp);
  EXPECT_EQ(newcomers_refused(200), 0u);
  EXPECT_EQ(host.per_ip_count(), kMaxPerIp);
  // An address over its own quota is still refused.
  const SocketAddr heavy = v4(99);
  for (std::uint64_t b = 0; b < kIpHourBoxes; ++b) {
    ASSERT_EQ(put(1000 + b, item(1, 1), heavy), DepositStatus::Stored);
  }
  EXPECT_EQ(put(5000, item(1, 1), heavy), DepositStatus::NoRoom);
}

TEST_F(HostFixture, WakeNotifiesAtMostOncePerMinute) {
  ASSERT_EQ(put(1, item(9, 10)), DepositStatus::Stored);
  host.register_wake_at(tagged<32>(1), as_bytes("tok"), kNow);
  int calls = 0;
  Bytes seen;
  const WakeFn wake = [&](ByteView t) {
    ++calls;
    seen.assign(t.begin(), t.end());
  };
  host.deposit_from(kNow, std::nullopt, tagged<32>(1), item(1, 10), wake);
  host.deposit_from(kNow + 59, std::nullopt, tagged<32>(1), item(2, 10), wake);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, Bytes({'t', 'o', 'k'}));
  host.deposit_from(kNow + 60, std::nullopt, tagged<32>(1), item(3, 10), wake);
  EXPECT_EQ(calls, 2);
}

TEST_F(HostFixture, StaleTokensGoWithTheirEmptyBoxes) {
  // Boxes that keep nothing but their tokens.
  const std::vector<ItemId> only = {tagged<16>(1)};
  for (std::uint64_t b : {1, 2}) {
    ASSERT_EQ(put(b, item(1, 10)), DepositStatus::Stored);
    host.register_wake_at(tagged<32>(b), as_bytes(b == 1 ? "old" : "edge"), kNow + b - 1);
    host.ack_box(tagged<32>(b), only);
    ASSERT_NE(host.box(tagged<32>(b)), nullptr);
  }
  host.gc(kNow + 2'592'001);
  EXPECT_EQ(host.box(tagged<32>(1)), nullptr);
  ASSERT_NE(host.box(tagged<32>(2)), nullptr);  // exactly 30 days: still valid
  EXPECT_TRUE(store.keys("mbhost/" + hex_lower(tagged<32>(1))).empty());
}

TEST_F(HostFixture, CollectionPassRunsAtMostOncePerMinute) {
  ASSERT_EQ(put(1, item(1, 10, kNow + 20)), DepositStatus::Stored);  // runs the first pass
  host.gc(kNow + 30);  // item expired, but the pass is skipped
  EXPECT_EQ(count(1), 1u);
  EXPECT_TRUE(host.fetch_box(kNow + 30, tagged<32>(1), 10).empty());  // still never served
  host.gc(kNow + 60);
  EXPECT_EQ(host.box(tagged<32>(1)), nullptr);
  EXPECT_EQ(host.total(), 0u);
}

TEST_F(HostFixture, AckRemovesListedItemsAndEmptyBox) {
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(put(1, item(i, 10)), DepositStatus::Stored);
  const std::vector<ItemId> two = {tagged<16>(1), tagged<16>(3), tagged<16>(77)};
  host.ack_box(tagged<32>(1), two);
  ASSERT_EQ(count(1), 1u);
  EXPECT_EQ(host.total(), 10u);
  host.ack_box(tagged<32>(9), two);  // unknown box: nothing
  const std::vector<ItemId> last = {tagged<16>(2)};
  host.ack_box(tagged<32>(1), last);
  EXPECT_EQ(host.box(tagged<32>(1)), nullptr);
  EXPECT_TRUE(store.keys("mbhost/").empty());
}

TEST(MailboxHost, FailedStoreWriteIsNoRoomAndKeepsNothing) {
  MemStore store;
  MailboxHost host(store);
  ASSERT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(1), item(1, 10), kNoWake),
            DepositStatus::Stored);
  store.set_fail_writes(true);
  EXPECT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(1), item(2, 10), kNoWake),
            DepositStatus::NoRoom);
  EXPECT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(2), item(1, 10), kNoWake),
            DepositStatus::NoRoom);
  host.register_wake_at(tagged<32>(3), as_bytes("t"), kNow);
  EXPECT_EQ(host.box(tagged<32>(1))->items.size(), 1u);
  EXPECT_EQ(host.box(tagged<32>(2)), nullptr);
  EXPECT_EQ(host.box(tagged<32>(3)), nullptr);
  EXPECT_EQ(host.total(), 10u);
}

TEST(MailboxHost, LoadDropsRecordsThatDoNotDecode) {
  MemStore store;
  {
    MailboxHost host(store);
    ASSERT_EQ(host.deposit_from(kNow, std::nullopt, tagged<32>(1), item(1, 10), kNoWake),
              DepositStatus::Stored);
  }
  const std::string box2 = "mbhost/" + hex_lower(tagged<32>(2));
  ASSERT_TRUE(store.put(box2 + "/m", Bytes{9, 9}));
  ASSERT_TRUE(store.put(box2 + "/i00000000000000ff", Bytes{1, 2, 3}));
  ASSERT_TRUE(store.put("mbhost/zz", Bytes{1}));
  const std::string big = "mbhost/" + hex_lower(tagged<32>(3)) + "/i0000000000000001";
  wire::Writer w;
  w.put(tagged<16>(1)).put_u64(kNow + 100).varint(kMaxSealed + 1);
  ASSERT_TRUE(store.put(big, w.bytes()));
  MailboxHost host(store);
  EXPECT_EQ(host.box_count(), 1u);
  EXPECT_EQ(host.total(), 10u);
  EXPECT_EQ(store.keys("mbhost/").size(), 2u);
}

// --- served requests ----------------------------------------------------------

struct Owner {
  BoxKeys keys = BoxKeys::derive(Secret<32>(tagged<32>(42)), tagged<32>(1), tagged<32>(2));
};

TEST_F(HostFixture, FetchClockWindowAndLimits) {
  Owner o;
  for (std::uint64_t i = 0; i < 300; ++i) ASSERT_EQ(put(0, item(i, 1)), DepositStatus::Stored);
  const BoxId box = o.keys.box_id;
  for (std::uint64_t i = 0; i < 300; ++i) {
    ASSERT_EQ(host.deposit_from(kNow, std::nullopt, box, item(i, 1), kNoWake),
              DepositStatus::Stored);
  }
  struct Case {
    const char* name;
    std::uint64_t time;
    std::uint16_t max;
    std::optional<std::size_t> items;  // nothing: a Clock answer
  } cases[] = {{"600 s behind", kNow - 600, 5, 5},
               {"600 s ahead", kNow + 600, 5, 5},
               {"601 s behind", kNow - 601, 5, {}},
               {"601 s ahead", kNow + 601, 5, {}},
               {"max 0", kNow, 0, 0},
               {"max 1000", kNow, 1000, 256},
               {"time near 2^64", ~std::uint64_t{0}, 5, {}}};
  for (const Case& c : cases) {
    auto reply = MbMsg::serve_from(BoxKeys::fetch_req(o.keys.fetch_key, c.time, c.max), host, kNow,
                                   std::nullopt, kNoWake);
    ASSERT_TRUE(reply) << c.name;
    if (!c.items) {
      ASSERT_TRUE(std::holds_alternative<Clock>(reply->body)) << c.name;
      EXPECT_EQ(std::get<Clock>(reply->body).time, kNow);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Items>(reply->body)) << c.name;
    const auto& items = std::get<Items>(reply->body).items;
    EXPECT_EQ(items.size(), *c.items) << c.name;
    if (!items.empty()) {
      EXPECT_EQ(items.front().id, tagged<16>(0));  // oldest first
    }
  }
  EXPECT_EQ(count(0), 300u);  // fetching removes nothing
}

TEST_F(HostFixture, AFetchAnswerFitsOneDatagramAndTheRestWaits) {
  Owner o;
  const BoxId box = o.keys.box_id;
  // Four items of the largest size, then four that fit two to an answer.
  const std::size_t half = (kMaxItemsAnswer - kItemsAnswerHead) / 2 - kItemsAnswerPerItem;
  for (std::uint64_t i = 1; i <= 4; ++i) {
    ASSERT_EQ(host.deposit_from(kNow, std::nullopt, box, item(i, kMaxSealed), kNoWake),
              DepositStatus::Stored);
  }
  for (std::uint64_t i = 5; i <= 8; ++i) {
    ASSERT_EQ(host.deposit_from(kNow, std::nullopt, box, item(i, half), kNoWake),
              DepositStatus::Stored);
  }
  std::vector<std::vector<ItemId>> answers;
  for (int round = 0; round < 3; ++round) {
    auto reply = MbMsg::serve_from(BoxKeys::fetch_req(o.keys.fetch_key, kNow, 256), host, kNow,
                                   std::nullopt, kNoWake);
    ASSERT_TRUE(reply);
    EXPECT_LE(35 + reply->encode().size(), 65'507u);
    std::vector<ItemId> ids;
    for (const Item& it : std::get<Items>(reply->body).items) ids.push_back(it.id);
    host.ack_box(box, ids);
    answers.push_back(ids);
  }
  EXPECT_EQ(answers[0], (std::vector{tagged<16>(5), tagged<16>(6)}));
  EXPECT_EQ(answers[1], (std::vector{tagged<16>(7), tagged<16>(8)}));
  EXPECT_TRUE(answers[2].empty());
}

TEST_F(HostFixture, OnlyTheBoxOwnerReadsOrDeletes) {
  Owner o;
  const BoxKeys thief = BoxKeys::derive(Secret<32>(tagged<32>(43)), tagged<32>(1), tagged<32>(2));
  ASSERT_EQ(host.deposit_from(kNow, std::nullopt, o.keys.box_id, item(1, 10), kNoWake),
            DepositStatus::Stored);
  // A forged signature over the owner's auth key gets no answer at all.
  MbMsg forged = BoxKeys::fetch_req(thief.fetch_key, kNow, 10);
  std::get<Fetch>(forged.body).auth = BoxKeys::auth_public(o.keys.fetch_key);
  EXPECT_FALSE(MbMsg::serve_from(forged, host, kNow, std::nullopt, kNoWake));
  // Its own key names another box.
  auto own = MbMsg::serve_from(BoxKeys::fetch_req(thief.fetch_key, kNow, 10), host, kNow,
                               std::nullopt, kNoWake);
  EXPECT_TRUE(std::get<Items>(own->body).items.empty());

  const std::vector<ItemId> ids = {tagged<16>(1)};
  MbMsg bad_ack = *BoxKeys::ack_req(thief.fetch_key, kNow, ids);
  std::get<Ack>(bad_ack.body).auth = BoxKeys::auth_public(o.keys.fetch_key);
  struct Case {
    const char* name;
    MbMsg msg;
  } cases[] = {{"forged ack", bad_ack},
               {"stale ack", *BoxKeys::ack_req(o.keys.fetch_key, kNow - 601, ids)},
               {"unsigned ack", MbMsg{UnsignedAck{o.keys.box_id, ids}}},
               {"unsigned fetch", MbMsg{UnsignedFetch{o.keys.box_id, 10}}},
               {"stale wake", *BoxKeys::wake_req(o.keys.fetch_key, kNow + 601, as_bytes("t"))},
               {"deposit without an address", MbMsg{Deposit{o.keys.box_id, item(2, 10)}}},
               {"cookie deposit without an address",
                MbMsg{DepositWithCookie{o.keys.box_id, item(3, 10), {}}}},
               {"a reply kind", MbMsg{Clock{kNow}}}};
  for (const Case& c : cases) {
    EXPECT_FALSE(MbMsg::serve_from(c.msg, host, kNow, std::nullopt, kNoWake)) << c.name;
  }
  EXPECT_EQ(host.box(o.keys.box_id)->items.size(), 1u);
  EXPECT_FALSE(host.box(o.keys.box_id)->token);
  EXPECT_FALSE(MbMsg::serve_from(*BoxKeys::ack_req(o.keys.fetch_key, kNow + 600, ids), host, kNow,
                                 std::nullopt, kNoWake));
  EXPECT_EQ(host.box(o.keys.box_id), nullptr);
}

// --- a depositor, a holder and a fetcher exchanging encoded messages ------------------

// The node's part: cookies bound to the requester's address, checked before the
// host sees a deposit or a fetch.
struct Holder {
  Store& store;
  MailboxHost host{store};
  Secret<32> cookie_key{tagged<32>(5)};

  Cookie16 cookie_for(const SocketAddr& a) const {
    const auto mac = crypto::hmac_sha256(cookie_key.view(), as_bytes(a.to_string()));
    Cookie16 c;
    std::copy_n(mac.begin(), 16, c.begin());
    return c;
  }
  std::optional<Bytes> receive(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
    auto msg = MbMsg::decode(datagram);
    if (!msg) return std::nullopt;
    const Cookie16 good = cookie_for(from);
    const Cookie16* given = nullptr;
    if (auto* d = std::get_if<DepositWithCookie>(&msg->body)) given = &d->cookie;
    if (auto* f = std::get_if<Fetch>(&msg->body)) given = &f->cookie;
    if (msg->kind() == 1 || (given && !crypto::ct_eq(*given, good))) {
      return MbMsg{CookieMsg{good}}.encode();
    }
    std::optional<SocketAddr> src;
    if (msg->kind() == 11) src = from;
    auto reply = MbMsg::serve_from(*msg, host, now, src, kNoWake);
    if (!reply) return std::nullopt;
    return reply->encode();
  }
};

// One side of the pair: deposits for the peer, fetches its own box.
struct Party {
  SocketAddr addr;
  BoxKeys keys = BoxKeys::derive(Secret<32>(tagged<32>(77)), tagged<32>(1), tagged<32>(2));
  std::optional<Cookie16> cookie;
  std::int64_t clock_offset = 0;

  DepositStatus deposit(Holder& h, std::uint64_t now, std::uint64_t id, std::string_view text,
                        std::uint64_t expiry) {
    Item it{tagged<16>(id), expiry, BoxKeys::seal(keys, tagged<16>(id), as_bytes(text))};
    for (int round = 0; round < 3; ++round) {
      MbMsg req = cookie ? MbMsg{DepositWithCookie{keys.box_id, it, *cookie}}
                         : MbMsg{Deposit{keys.box_id, it}};
      auto reply = MbMsg::decode(*h.receive(now, addr, req.encode()));
      if (auto* c = std::get_if<CookieMsg>(&reply->body)) {
        cookie = c->cookie;
        continue;
      }
      return std::get<DepositReply>(reply->body).status;
    }
    ADD_FAILURE() << "no deposit reply";
    return DepositStatus::NoRoom;
  }

  // Fetches, opens and acknowledges; returns the texts in order.
  std::vector<std::string> fetch(Holder& h, std::uint64_t now, std::uint64_t local_clock) {
    for (int round = 0; round < 3; ++round) {
      MbMsg req = BoxKeys::fetch_req(keys.fetch_key, local_clock + clock_offset, 100);
      if (cookie) std::get<Fetch>(req.body).cookie = *cookie;
      auto reply = MbMsg::decode(*h.receive(now, addr, req.encode()));
      if (auto* c = std::get_if<CookieMsg>(&reply->body)) {
        cookie = c->cookie;
        continue;
      }
      if (auto* clk = std::get_if<Clock>(&reply->body)) {
        clock_offset =
            static_cast<std::int64_t>(clk->time) - static_cast<std::int64_t>(local_clock);
        continue;
      }
      std::vector<std::string> out;
      std::vector<ItemId> ids;
      for (const Item& it : std::get<Items>(reply->body).items) {
        auto pt = BoxKeys::open(keys, it.id, it.sealed);
        if (!pt) continue;
        out.emplace_back(pt->begin(), pt->end());
        ids.push_back(it.id);
      }
      if (!ids.empty()) {
        auto ack = BoxKeys::ack_req(keys.fetch_key, local_clock + clock_offset, ids);
        EXPECT_FALSE(h.receive(now, addr, ack->encode()));  // acknowledgements bring no answer
      }
      return out;
    }
    ADD_FAILURE() << "no items";
    return {};
  }
};

TEST(MailboxExchange, DepositFetchAcknowledgeQuotaExpiryAndRestart) {
  testing::TempDir dir;
  const Secret<32> store_key(tagged<32>(1));
  const auto open = [&] {
    return std::move(
        *FileStore::open_with_counter(dir.sub("store"), store_key, dir.sub("store.ctr")));
  };
  Party alice{v4(1)}, bob{v4(2)};
  std::uint64_t now = kNow;
  {
    auto store = open();
    Holder h{*store};
    EXPECT_EQ(alice.deposit(h, now, 1, "first", now + 7200), DepositStatus::Stored);
    EXPECT_TRUE(alice.cookie);
    EXPECT_EQ(alice.deposit(h, now, 2, "second", now + 100), DepositStatus::Stored);
    EXPECT_EQ(alice.deposit(h, now, 3, "third", now + 7200), DepositStatus::Stored);
    // Bob's clock is 20 minutes slow; the holder tells him its time.
    EXPECT_EQ(bob.fetch(h, now, now - 1200),
              (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(bob.clock_offset, 1200);
    EXPECT_TRUE(bob.fetch(h, now, now - 1200).empty());  // acknowledged: gone
    EXPECT_EQ(h.host.box_count(), 0u);

    EXPECT_EQ(alice.deposit(h, now, 4, "short-lived", now + 100), DepositStatus::Stored);
    EXPECT_EQ(alice.deposit(h, now, 5, "kept", now + 7200), DepositStatus::Stored);
    for (std::uint64_t i = 0; i < 998; ++i) {
      ASSERT_EQ(alice.deposit(h, now, 100 + i, "x", now + 7200), DepositStatus::Stored);
    }
    EXPECT_EQ(alice.deposit(h, now, 9999, "one too many", now + 7200), DepositStatus::BoxFull);
    h.host.ack_box(alice.keys.box_id, [] {
      std::vector<ItemId> ids;
      for (std::uint64_t i = 0; i < 998; ++i) ids.push_back(tagged<16>(100 + i));
      return ids;
    }());
    ASSERT_TRUE(store->sync());
  }            // the holder stops
  now += 200;  // item 4 has expired meanwhile
  {
    auto store = open();
    EXPECT_FALSE(store->rollback_detected());
    Holder h{*store};
    EXPECT_EQ(h.host.box(alice.keys.box_id)->items.size(), 2u);
    bob.cookie.reset();  // a restarted holder's cookies may differ; it hands out new ones
    EXPECT_EQ(bob.fetch(h, now, now - 1200), (std::vector<std::string>{"kept"}));
    ASSERT_TRUE(store->sync());
  }
  {
    auto store = open();
    Holder h{*store};
    EXPECT_EQ(h.host.box(alice.keys.box_id), nullptr);  // the acknowledgement was persisted
    EXPECT_TRUE(store->keys("mbhost/").empty());
  }
}

}  // namespace
}  // namespace wxr::mailbox
