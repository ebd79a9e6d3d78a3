#include "mesh/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/wire.h"
#include "keys/blake3.h"

namespace wxr::mesh {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;  // Unix seconds
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Secret<32> filled(std::uint8_t b) {
  ByteArray<32> k;
  k.fill(b);
  return Secret<32>(k);
}

std::string qr_text(std::string_view secret, std::uint64_t expires, std::string_view rest = "") {
  return "wexmor-event:1:" + std::string(secret) + ":" + std::to_string(expires) +
         std::string(rest);
}

TEST(MeshEventClean, DropsControlsAndCountsWhatPasses) {
  struct Case {
    const char* in;
    std::size_t max;
    const char* want;
  };
  const Case cases[] = {
      {"a\tb\nc\rd", 60, "abcd"},
      {"\x01\x1f\x7f"
       "x",
       60, "x"},
      {"\xc2\x80\xc2\x85\xc2\x9f"
       "y\xc2\xa0",
       60, "y\xc2\xa0"},                                               // C1 gone, U+00A0 stays
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xa9\xe2\x80\xaf", 60,         // U+202A, 202E go;
       "\xe2\x80\xa9\xe2\x80\xaf"},                                    // U+2029, 202F stay
      {"\xe2\x81\xa6z\xe2\x81\xa9\xe2\x81\xa5", 60, "z\xe2\x81\xa5"},  // U+2066-2069 go
      {"a:b", 60, "a:b"},
      {"\x01"
       "a\x01"
       "b\x01"
       "c",
       2, "ab"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"ok\xff\xc0\xafgo", 60, "okgo"},  // ill-formed bytes never pass
      {"\x0a\x0d", 60, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in, c.max), c.want) << c.in;
}

TEST(MeshEventRoom, QrRoundTripsAndKeepsNamesInOneField) {
  const EventRoom room = EventRoom::create("Festival a:b", kNow, 12);
  const std::string qr = room.qr();
  EXPECT_EQ(qr.rfind("wexmor-event:1:", 0), 0u);
  EXPECT_NE(qr.find(":Festival a b"), std::string::npos);
  const auto back = EventRoom::parse(qr, kNow);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->secret.array(), room.secret.array());
  EXPECT_EQ(back->expires, kNow + 12 * 3600);
  EXPECT_EQ(back->name, "Festival a b");
  EXPECT_NE(EventRoom::create("x", kNow, 1).secret.array(), room.secret.array());
}

TEST(MeshEventRoom, OneSecretGivesOneScope) {
  const EventRoom a = EventRoom::create("first", kNow, 1);
  EventRoom b = a.clone();
  b.name = "second";
  b.expires += 5000;
  const ScopeEntry sa = a.scope(), sb = b.scope();
  EXPECT_EQ(sa.scope, sb.scope);
  EXPECT_EQ(sa.key.key.array(), sb.key.key.array());
  EXPECT_EQ(sa.key.kind, 2);
  EXPECT_TRUE(std::holds_alternative<Scope::Conversation>(sa.scope.v));
  EXPECT_NE(sa.key.key.array(), a.secret.array());

  const ScopeEntry other = EventRoom::create("first", kNow, 1).scope();
  EXPECT_FALSE(other.scope == sa.scope);
  EXPECT_NE(other.key.key.array(), sa.key.key.array());
}

TEST(MeshEventRoom, CreateBoundsTheLifetimeAndCleansTheName) {
  struct Case {
    std::uint64_t hours, seconds;
  };
  for (const Case c : {Case{0, 3600}, {1, 3600}, {72, 259'200}, {73, 259'200}, {200, 259'200}}) {
    EXPECT_EQ(EventRoom::create("r", kNow, c.hours).expires, kNow + c.seconds) << c.hours;
  }
  const std::string seventy(70, 'n');
  EXPECT_EQ(EventRoom::create("\x01" + seventy, kNow, 1).name, std::string(60, 'n'));
  EXPECT_EQ(EventRoom::create("\x01\xe2\x80\xae\t", kNow, 1).name, "");
}

TEST(MeshEventRoom, ParseAcceptsOnlyTheRoomText) {
  struct Case {
    std::string text;
    bool ok;
    const char* name;
  };
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string e = std::to_string(kNow + 60);
  const Case cases[] = {
      {qr_text(kHex, kNow + 60, ":Hall"), true, "Hall"},
      {qr_text(upper, kNow + 60, ":Hall"), true, "Hall"},
      {" \t\n" + qr_text(kHex, kNow + 60, ":Hall") + "\r\n ", true, "Hall"},
      // U+3000 is Unicode white space too; the name loses its trailing blank.
      {"\xe3\x80\x80" + qr_text(kHex, kNow + 60, ":Hall \xe3\x80\x80"), true, "Hall"},
      {qr_text(kHex, kNow + 60), true, ""},
      {qr_text(kHex, kNow + 60, ":"), true, ""},
      {qr_text(kHex, kNow + 60, ":a:b:c"), true, "a:b:c"},
      {qr_text(kHex, kNow + 60, ":\x01" + std::string(70, 'x')), true,
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {qr_text(kHex.substr(1), kNow + 60, ":x"), false, ""},
      {qr_text(kHex + "0", kNow + 60, ":x"), false, ""},
      {qr_text("g" + kHex.substr(1), kNow + 60, ":x"), false, ""},
      {qr_text("\xc3\xa9" + kHex.substr(2), kNow + 60, ":x"), false, ""},
      {"wexmor-event:2:" + kHex + ":" + e + ":x", false, ""},
      {"wexmor-event:01:" + kHex + ":" + e + ":x", false, ""},
      {"wexmor-event::" + kHex + ":" + e + ":x", false, ""},
      {"Wexmor-event:1:" + kHex + ":" + e + ":x", false, ""},
      {"WEXMOR-EVENT:1:" + kHex + ":" + e + ":x", false, ""},
      {"wexmor-event:1:" + kHex, false, ""},
      {"wexmor-event:1:" + kHex + ":", false, ""},
      {"wexmor-event:1:" + kHex + ":+" + e, false, ""},
      {"wexmor-event:1:" + kHex + ":" + e + "s", false, ""},
      {"wexmor-event:1:" + kHex + ":18446744073709551616", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto room = EventRoom::parse(c.text, kNow);
    ASSERT_EQ(room.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(room->name, c.name);
    EXPECT_EQ(room->expires, kNow + 60);
    EXPECT_EQ(room->secret[0], 0x00);
    EXPECT_EQ(room->secret[31], 0xff);
  }
}

TEST(MeshEventRoom, ParseTakesExpiriesUpTo73HoursAhead) {
  struct Case {
    std::uint64_t expires;
    bool ok;
  };
  for (const Case c : {Case{kNow - 1, false},
                       {kNow, false},
                       {kNow + 1, true},
                       {kNow + 262'800, true},
                       {kNow + 262'801, false}}) {
    EXPECT_EQ(EventRoom::parse(qr_text(kHex, c.expires, ":r"), kNow).has_value(), c.ok)
        << c.expires - kNow;
  }
  EXPECT_TRUE(EventRoom::parse(qr_text(kHex, std::numeric_limits<std::uint64_t>::max(), ""),
                               std::numeric_limits<std::uint64_t>::max() - 10));
}

TEST(MeshEventPresence, TagLivesForItsWindowAndTheNext) {
  const Secret<32> k = filled(3);
  std::vector<Secret<32>> list;
  list.push_back(filled(9));
  list.push_back(k.clone());
  const std::uint64_t w = 14'000'000;  // a window number near the present
  const ByteArray<6> tag = presence_tag(k, w * kPresenceWindowMs + 5);
  EXPECT_EQ(tag, presence_tag(k, w * kPresenceWindowMs + 119'999));
  EXPECT_NE(tag, presence_tag(k, (w + 1) * kPresenceWindowMs));
  EXPECT_EQ(recognise_presence(tag, list, w * kPresenceWindowMs), 1u);
  EXPECT_EQ(recognise_presence(tag, list, (w + 1) * kPresenceWindowMs + 119'999), 1u);
  EXPECT_FALSE(recognise_presence(tag, list, (w + 2) * kPresenceWindowMs));
  EXPECT_FALSE(recognise_presence(tag, list, (w - 1) * kPresenceWindowMs));
  EXPECT_FALSE(recognise_presence(tag, {}, w * kPresenceWindowMs));

  // Below one window both comparisons are of window 0.
  const ByteArray<6> first = presence_tag(k, 0);
  EXPECT_EQ(recognise_presence(first, list, 119'999), 1u);
  EXPECT_FALSE(recognise_presence(presence_tag(k, 120'000), list, 119'999));

  // When two keys match, the lower index wins.
  list.insert(list.begin(), k.clone());
  EXPECT_EQ(recognise_presence(tag, list, w * kPresenceWindowMs), 0u);
}

TEST(MeshEventSos, BodyLayoutAndPositionRounding) {
  struct Case {
    double lat, lon;
    std::int32_t want_lat, want_lon;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {91, 12.34567891, 900'000'000, 123'456'789},
      {-91, -181, -900'000'000, -1'800'000'000},
      {nan, nan, 0, 0},
      {-inf, inf, -900'000'000, 1'800'000'000},
      {-0.00000019, 179.99999999, -1, 1'799'999'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lat);
    const Bytes b = sos_body(1'700'000'000'123, 35, "", c.lat, c.lon);
    ASSERT_EQ(b.size(), kSosHeader);
    wire::Reader r(b);
    EXPECT_EQ(*r.array<4>(), (ByteArray<4>{'S', 'O', 'S', '1'}));
    EXPECT_EQ(*r.u64(), 1'700'000'000'123u);
    EXPECT_EQ(static_cast<std::int32_t>(*r.u32()), c.want_lat);
    EXPECT_EQ(static_cast<std::int32_t>(*r.u32()), c.want_lon);
    EXPECT_EQ(*r.u16(), 35);
  }
  const Bytes long_text = sos_body(0, 0, "\t" + std::string(200, 'h'), 0, 0);
  EXPECT_EQ(long_text.size(), kSosHeader + 140);
  EXPECT_EQ(long_text[kSosHeader], 'h');
}

TEST(MeshEventMatchCode, FourDigitsFromTheFirstTwoHashBytes) {
  // Find a key whose code hash begins 0x00 0x07.
  for (std::uint32_t n = 0;; ++n) {
    ByteArray<32> k{};
    for (int i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
    const Secret<32> key(k);
    const ByteArray<32> h = blake3::keyed_hash(key, as_bytes("wxr-mesh/v1/drop-sas"));
    const std::string code = match_code(key);
    ASSERT_EQ(code.size(), 4u);
    ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
    if (h[0] == 0x00 && h[1] == 0x07) {
      EXPECT_EQ(code, "0007");
      break;
    }
  }
}

}  // namespace
}  // namespace wxr::mesh
