#include "calls/live.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/wire.h"
#include "calls/util.h"

namespace wxr::calls::live {
namespace {

crypto::Identity host_of(std::uint8_t fill) {
  Secret<32> seed;
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(fill + i);
  return crypto::Identity::from_seed(seed);
}

constexpr ByteArray<16> kCallId = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                                   0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};

// The text form of body (whatever it says) signed by host, as another maker
// could write it.
std::string signed_text(const crypto::Identity& host, Bytes body) {
  Bytes input(kInviteLabel.begin(), kInviteLabel.end());
  input.insert(input.end(), body.begin(), body.end());
  const auto sig = host.sign(input);
  body.insert(body.end(), sig.begin(), sig.end());
  return std::string(kPrefix) + hex_lower(body);
}

// An invite with the title as given, not cleaned, signed by host.
LiveInvite raw_invite(const crypto::Identity& host, std::string title) {
  LiveInvite inv = LiveInvite::create(host, "x", 1'700'000'000, kCallId).invite;
  inv.title = std::move(title);
  return inv;
}

TEST(LiveInvite, CreateEncodeDecodeKeepsEveryField) {
  const auto host = host_of(1);
  auto made = LiveInvite::create(host, "  Friday  show ", 1'700'000'123);
  const LiveInvite& inv = made.invite;
  EXPECT_EQ(inv.title, "Friday  show");
  EXPECT_EQ(inv.host, host.public_key());
  EXPECT_EQ(inv.created, 1'700'000'123u);
  EXPECT_EQ(made.seed.array(), call_seed(host, inv.call_id).array());
  EXPECT_EQ(inv.call_sig_pub, call_sig_pub(made.seed));
  EXPECT_NE(LiveInvite::create(host, "t", 1).invite.call_id, inv.call_id) << "random call ids";

  const std::string text = inv.encode();
  EXPECT_TRUE(text.starts_with("wxlive1:"));
  EXPECT_EQ(text.size(), 8 + 2 * (155 + inv.title.size()));
  const auto back = LiveInvite::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, inv.title);
  EXPECT_EQ(back->call_id, inv.call_id);
  EXPECT_EQ(back->host, inv.host);
  EXPECT_EQ(back->call_sig_pub, inv.call_sig_pub);
  EXPECT_EQ(back->created, inv.created);
  EXPECT_EQ(back->sig, inv.sig);
  EXPECT_EQ(back->body(), inv.body());
  // Big-endian fixed fields at their offsets.
  const Bytes body = inv.body();
  EXPECT_EQ(body[0], 1);
  EXPECT_EQ(hex_lower(ByteView(body).subspan(81, 10)), "000000006553f17b000c");
}

// Written and signed by a separate Ed25519 implementation from the layout alone:
// host key of the seed 00 01 .. 1f, call id 00 .. 0f, a zero call key, created
// 1,700,000,000, title "Friday show".
TEST(LiveInvite, DecodesAnInviteMadeElsewhere) {
  const std::string text =
      "wxlive1:01000102030405060708090a0b0c0d0e0f03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d"
      "5f1ddc8664125531b8000000000000000000000000000000000000000000000000000000000000000000000"
      "0006553f100000b4672696461792073686f77c5d0a3dedcdb34bd956a345f07f1df907f32e9c7fb83eece4b"
      "9ad68d6f5344d9a6b1633183b91c2f18e70c820071b410c25b7033da57ee67595d48a9eed1c502";
  const auto inv = LiveInvite::decode(text);
  ASSERT_TRUE(inv);
  Secret<32> seed;
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(inv->host, crypto::Identity::from_seed(seed).public_key());
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(inv->call_id[i], i);
  EXPECT_EQ(inv->call_sig_pub, ByteArray<32>{});
  EXPECT_EQ(inv->created, 1'700'000'000u);
  EXPECT_EQ(inv->title, "Friday show");
  EXPECT_EQ(inv->encode(), text);
}

TEST(LiveInvite, EveryFlippedBitIsRefused) {
  const auto host = host_of(2);
  const std::string text = LiveInvite::create(host, "bits", 42, kCallId).invite.encode();
  ASSERT_TRUE(LiveInvite::decode(text));
  const std::string digits = text.substr(kPrefix.size());
  Bytes bytes(digits.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = bytes;
      bad[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_FALSE(LiveInvite::decode(std::string(kPrefix) + hex_lower(bad)))
          << "byte " << i << " bit " << bit;
    }
  }
}

TEST(LiveInvite, DecodeRefusalsAndWhatItTolerates) {
  const auto host = host_of(3);
  const std::string good = LiveInvite::create(host, "ok", 7, kCallId).invite.encode();
  const std::string digits = good.substr(kPrefix.size());
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bytes body = LiveInvite::create(host, "ok", 7, kCallId).invite.body();
  auto with_len = [&](std::uint16_t n) {
    Bytes b = body;
    b[89] = static_cast<std::uint8_t>(n >> 8);
    b[90] = static_cast<std::uint8_t>(n);
    return signed_text(host, b);
  };
  Bytes v2 = body;
  v2[0] = 2;

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"as made", good, true},
      {"blanks and line breaks around", " \t\r\n" + good + "\n  \u3000", true},
      {"upper-case digits", std::string(kPrefix) + upper, true},
      {"480-byte title", signed_text(host, raw_invite(host, std::string(480, 'a')).body()), true},
      {"481-byte title", signed_text(host, raw_invite(host, std::string(481, 'a')).body()), false},
      {"upper-case prefix", "WXLIVE1:" + digits, false},
      {"prefix alone", "wxlive1:", false},
      {"empty", "", false},
      {"odd digit count", good + "0", false},
      {"1,272 digits", good.substr(0, 8) + std::string(1272, '0'), false},
      {"non-hex digit", good.substr(0, good.size() - 1) + "g", false},
      {"blank inside", good.substr(0, 20) + " " + good.substr(20), false},
      {"stated length one more", with_len(3), false},
      {"stated length one less", with_len(1), false},
      {"version 2", signed_text(host, v2), false},
      {"invalid UTF-8 title", signed_text(host, raw_invite(host, "a\xc3").body()), false},
      {"surrogate in title", signed_text(host, raw_invite(host, "\xed\xa0\x80").body()), false},
      {"too short", good.substr(0, 8 + 2 * 154), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiveInvite::decode(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(LiveInvite, TitleCleaningTable) {
  struct Case {
    const char* name;
    std::string title;
    std::string want;
  };
  const std::string letters119(119, 'x');
  const Case cases[] = {
      {"tab removed, not its neighbours", "ab\tcd", "abcd"},
      {"200 letters keep 120", std::string(200, 'y'), std::string(120, 'y')},
      {"a cut never splits a character", letters119 + "\u00e9", letters119},
      {"C1 controls go", "\u0085a\u009fb\x7f", "ab"},
      {"Unicode blanks trimmed at the ends", "\u3000\u00a0 mid\u00a0dle \u00a0\u3000",
       "mid\u00a0dle"},
      {"controls first, then the trim", "\x01 x \x02", "x"},
      {"no trim after the cut", letters119 + " zz", letters119 + " "},
      {"stray bytes dropped", "a\xff\xc3z", "az"},
      {"cleans to nothing", "\t \n\u2003", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.title), c.want) << c.name;

  const auto host = host_of(4);
  const auto made = LiveInvite::create(host, " \t\n", 1, kCallId);
  EXPECT_EQ(made.invite.title, "");
  EXPECT_EQ(made.invite.body().size(), kBodyFixed);
  EXPECT_TRUE(LiveInvite::decode(made.invite.encode()));

  // Decoding takes another maker's title as signed, controls included.
  const auto raw = LiveInvite::decode(signed_text(host, raw_invite(host, " a\tb ").body()));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->title, " a\tb ");
}

TEST(LiveInvite, SeedsAreDeterministicPerHostAndCall) {
  const auto host = host_of(5);
  const Secret<32> seed = call_seed(host, kCallId);
  EXPECT_EQ(hex_lower(seed.view()),
            "575de9d6ab986763f13aed5f6e1ccee7f84e2715ebef1bcb9f2083f4b91f4249");
  EXPECT_EQ(call_seed(host, kCallId).array(), seed.array());
  ByteArray<16> other = kCallId;
  other[15] ^= 1;
  EXPECT_NE(call_seed(host, other).array(), seed.array());
  EXPECT_NE(call_seed(host_of(6), kCallId).array(), seed.array());
  EXPECT_EQ(call_sig_pub(seed), util::Identity::from_seed(seed.view()).public_key());
  EXPECT_NE(call_sig_pub(seed), crypto::Identity::from_seed(seed).public_key());
}

TEST(LiveStage, SetTable) {
  Stage stage;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(stage.set("m" + std::to_string(i), true));
  struct Step {
    const char* id;
    bool on;
    bool result;
    std::size_t size_after;
  };
  const Step steps[] = {
      {"m8", true, true, 9},   // the ninth
      {"m9", true, false, 9},  // a tenth is refused
      {"m3", true, true, 9},   // already there: unchanged
      {"M3", false, true, 9},  // ids compare exactly: nothing removed
      {"absent", false, true, 9}, {"m3", false, true, 8},
      {"m9", true, true, 9},  // room again, appended at the end
  };
  for (const auto& s : steps) {
    EXPECT_EQ(stage.set(s.id, s.on), s.result) << s.id << " " << s.on;
    EXPECT_EQ(stage.members.size(), s.size_after) << s.id << " " << s.on;
  }
  EXPECT_EQ(stage.members.back(), "m9");
  EXPECT_EQ(stage.members[3], "m4");

  // Off removes every copy in a list built some other way.
  Stage dup{{"a", "b", "a", "c", "a"}};
  EXPECT_TRUE(dup.set("a", false));
  EXPECT_EQ(dup.members, (std::vector<std::string>{"b", "c"}));
}

TEST(LiveStage, MaxChildrenPerTier) {
  struct Case {
    std::uint32_t upload;
    std::uint32_t low, sd, hd;
  };
  const Case cases[] = {
      {0, 0, 0, 0},        {267, 0, 0, 0},  // usable 213 is just short of one low child (214)
      {268, 1, 0, 0},      {5'000, 18, 7, 2},
      {10'000, 24, 14, 5}, {std::numeric_limits<std::uint32_t>::max(), 24, 24, 24},
  };
  for (const auto& c : cases) {
    const auto t = max_children(c.upload);
    EXPECT_EQ(t[0].tier, "low");
    EXPECT_EQ(t[1].tier, "sd");
    EXPECT_EQ(t[2].tier, "hd");
    EXPECT_EQ(t[0].children, c.low) << c.upload;
    EXPECT_EQ(t[1].children, c.sd) << c.upload;
    EXPECT_EQ(t[2].children, c.hd) << c.upload;
  }
}

}  // namespace
}  // namespace wxr::calls::live
