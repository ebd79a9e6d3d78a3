#include "keys/invite.h"

#include <gtest/gtest.h>

#include "base/base32.h"
#include "keys/blake3.h"
#include "keys/crypto.h"

namespace wxr::invite {
namespace {

SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return SocketAddr::v4({192, 0, 2, last}, port);
}
SocketAddr v6(std::uint8_t last, std::uint16_t port) {
  ByteArray<16> ip{0x20, 0x01, 0x0d, 0xb8};
  ip[15] = last;
  return SocketAddr::v6(ip, port);
}

ByteArray<32> filled(std::uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return a;
}

// A fixed invite whose link was computed independently of this code.
Invite fixed_invite() {
  Invite inv;
  ByteArray<32> secret;
  for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  inv.secret = Secret<32>(secret);
  inv.expiry = 1'800'000'000;
  inv.inviter = filled(0xaa);
  inv.relays = {v4(1, 4433)};
  inv.cands = {v6(1, 5000)};
  return inv;
}
constexpr std::string_view kFixedLink =
    "wexmor://i/aiaacaabaibqibiga4eascqlbqgq4dyqcejbgfavcylrqgi2dmob2hq7aaaaaadljhjabkvkvkvkvkv"
    "kvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkaecmaaacaeivcaigeaaq3oaaaaaaaaaaaaaaaaaaaejyqxusbxxq";

void expect_same(const Invite& a, const Invite& b) {
  EXPECT_EQ(a.relays, b.relays);
  EXPECT_EQ(a.cands, b.cands);
  EXPECT_EQ(a.extra, b.extra);
  EXPECT_EQ(a.secret.array(), b.secret.array());
  EXPECT_EQ(a.expiry, b.expiry);
  EXPECT_EQ(a.inviter, b.inviter);
  EXPECT_EQ(a.kind, b.kind);
}

// Re-checksums edited invite bytes so that only the structure is wrong.
std::string link_of_bytes(Bytes body_and_sum) {
  body_and_sum.resize(body_and_sum.size() - kChecksumLen);
  const auto sum = blake3::hash(body_and_sum);
  body_and_sum.insert(body_and_sum.end(), sum.begin(), sum.begin() + kChecksumLen);
  return std::string(kLinkPrefix) + base32::encode(body_and_sum, base32::kRfc4648Lower);
}

TEST(Invite, LinkMatchesIndependentEncoding) {
  const Invite inv = fixed_invite();
  EXPECT_EQ(inv.to_link(), kFixedLink);
  const auto back = Invite::from_link(kFixedLink);
  ASSERT_TRUE(back);
  expect_same(*back, inv);
}

TEST(Invite, RoundTripWithEveryListAndBothFamilies) {
  Invite inv = Invite::create(filled(7), 99, {v4(1, 1), v6(2, 2)});
  EXPECT_EQ(inv.kind, 1);
  EXPECT_TRUE(inv.cands.empty() && inv.extra.empty());
  inv.cands = {v6(3, 3), v4(4, 4), v4(5, 65535)};
  inv.extra = {v6(6, 6)};
  inv.kind = 2;
  const auto back = Invite::from_link(inv.to_link());
  ASSERT_TRUE(back);
  expect_same(*back, inv);
  EXPECT_EQ(inv.to_bytes()[0], 3);

  // Two fresh invites never share a secret.
  EXPECT_NE(Invite::create(filled(7), 99, {}).secret.array(),
            Invite::create(filled(7), 99, {}).secret.array());
}

TEST(Invite, ListsAreCutToTheirCaps) {
  Invite inv = Invite::create(filled(1), 5, {});
  for (std::uint8_t i = 0; i < 5; ++i) inv.relays.push_back(v4(i, i));
  for (std::uint8_t i = 0; i < 9; ++i) inv.cands.push_back(v6(i, i));
  for (std::uint8_t i = 0; i < 6; ++i) inv.extra.push_back(v4(i, 100 + i));
  const auto back = Invite::from_link(inv.to_link());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relays, std::vector(inv.relays.begin(), inv.relays.begin() + 4));
  EXPECT_EQ(back->cands, std::vector(inv.cands.begin(), inv.cands.begin() + 8));
  EXPECT_EQ(back->extra, std::vector(inv.extra.begin(), inv.extra.begin() + 4));
}

TEST(Invite, VersionFollowsTheNonEmptyLists) {
  Invite inv = Invite::create(filled(1), 5, {});
  const Bytes v1 = inv.to_bytes();
  EXPECT_EQ(v1[0], 1);
  EXPECT_EQ(v1.size(), 80u);  // 75 fixed, relay count, checksum
  const std::string link = inv.to_link();
  EXPECT_EQ(link.size(), 139u);
  EXPECT_EQ(link.size() - kLinkPrefix.size(), 128u);

  inv.extra = {v4(9, 9)};
  const Bytes v3 = inv.to_bytes();
  EXPECT_EQ(v3[0], 3);
  // relays count 0 at 75, cands count 0 at 76, extra count 1 at 77.
  EXPECT_EQ(v3[75], 0);
  EXPECT_EQ(v3[76], 0);
  EXPECT_EQ(v3[77], 1);
  const auto back = Invite::from_link(inv.to_link());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->cands.empty());
  EXPECT_EQ(back->extra, inv.extra);
}

TEST(Invite, TextLevelDefects) {
  const std::string good(kFixedLink);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_body = good;
  for (std::size_t i = kLinkPrefix.size(); i < upper_body.size(); ++i) {
    upper_body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_body[i])));
  }
  struct Case {
    const char* name;
    std::string text;
    InviteError want;
  };
  const Case cases[] = {
      {"empty", "", InviteError::Malformed},
      {"prefix only", std::string(kLinkPrefix), InviteError::Malformed},
      {"other scheme", "wexmor://x/" + good.substr(11), InviteError::Malformed},
      {"upper case", upper, InviteError::Malformed},
      {"upper-case body", upper_body, InviteError::Malformed},
      {"padding", good + "=", InviteError::Malformed},
      {"digit 1 outside the alphabet", good.substr(0, 20) + "1" + good.substr(21),
       InviteError::Malformed},
      {"three bytes", std::string(kLinkPrefix) + "aaaaa", InviteError::Malformed},
      {"four bytes, wrong sum", std::string(kLinkPrefix) + "aaaaaaa", InviteError::Checksum},
      {"cut short", good.substr(0, good.size() - 2), InviteError::Checksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Invite::from_link(c.text), std::unexpected(c.want));
  }
}

TEST(Invite, LengthIsCheckedBeforeTheText) {
  // Well-formed base32 with a wrong checksum: at 711 characters the checksum is
  // what fails, at 712 the length check refuses it first.
  const std::string at_limit = std::string(kLinkPrefix) + std::string(kMaxLinkLen - 11, 'a');
  EXPECT_EQ(Invite::from_link(at_limit), std::unexpected(InviteError::Checksum));
  EXPECT_EQ(Invite::from_link(at_limit + "a"), std::unexpected(InviteError::Malformed));

  // The largest invite that can be written still fits.
  Invite inv = Invite::create(filled(1), 5, {});
  for (std::uint8_t i = 0; i < 4; ++i) inv.relays.push_back(v6(i, i));
  for (std::uint8_t i = 0; i < 8; ++i) inv.cands.push_back(v6(i, i));
  for (std::uint8_t i = 0; i < 4; ++i) inv.extra.push_back(v6(i, i));
  const std::string link = inv.to_link();
  EXPECT_LE(link.size(), kMaxLinkLen);
  EXPECT_TRUE(Invite::from_link(link));
}

TEST(Invite, EveryChangedCharacterIsCaught) {
  const std::string good(kFixedLink);
  // 107 bytes are 856 bits: the last character carries 1 bit of data and 4 ignored.
  const auto value = [](char c) { return c >= 'a' ? c - 'a' : c - '2' + 26; };
  for (std::size_t i = kLinkPrefix.size(); i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = bad[i] == 'a' ? 'b' : 'a';
    SCOPED_TRACE(i);
    const auto got = Invite::from_link(bad);
    const bool in_data = i + 1 < good.size() || (value(bad[i]) >> 4) != (value(good[i]) >> 4);
    if (in_data) {
      EXPECT_EQ(got, std::unexpected(InviteError::Checksum));
    } else {
      EXPECT_TRUE(got);
    }
  }
}

TEST(Invite, StructureDefectsBehindAGoodChecksum) {
  const Bytes good = fixed_invite().to_bytes();  // version 2, one relay (7), one cand (19)
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto edit = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes extra_byte = good;
  extra_byte.insert(extra_byte.end() - kChecksumLen, 0);
  Bytes cut = good;
  cut.erase(cut.end() - kChecksumLen - 1);
  Bytes no_cands_count(good.begin(), good.begin() + 75 + 1 + 7);
  no_cands_count.insert(no_cands_count.end(), kChecksumLen, 0);
  const Case cases[] = {
      {"version 0", edit(0, 0)},
      {"version 4", edit(0, 4)},
      {"kind 0", edit(2, 0)},
      {"kind 3", edit(2, 3)},
      {"kind 0x0101", edit(1, 1)},
      {"relay count 5", edit(75, 5)},
      {"relay tag 5", edit(76, 5)},
      {"cand count 9", edit(83, 9)},
      {"cand tag 4 leaves bytes over", edit(84, 4)},
      {"byte left over", extra_byte},
      {"last record cut", cut},
      {"cands count missing", no_cands_count},
      {"fixed fields cut", Bytes(good.begin(), good.begin() + 40 + kChecksumLen)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Invite::from_link(link_of_bytes(c.bytes)), std::unexpected(InviteError::Malformed));
  }
  // The control: re-checksumming the untouched bytes still parses.
  EXPECT_TRUE(Invite::from_link(link_of_bytes(good)));
}

TEST(Invite, ErrorNames) {
  EXPECT_EQ(name(InviteError::Malformed), "Malformed");
  EXPECT_EQ(name(InviteError::Checksum), "Checksum");
  EXPECT_EQ(name(InviteError::Expired), "Expired");
  EXPECT_EQ(name(InviteError::Used), "Used");
  EXPECT_EQ(name(InviteError::Unknown), "Unknown");
}

TEST(AddrList, FirstBadRecordEndsTheList) {
  wire::Writer w;
  addr::write_addr(w, v4(1, 1));
  addr::write_addr(w, v6(2, 2));
  w.put_u8(9);  // third record: unknown tag
  const Bytes bytes = std::move(w).finish();
  wire::Reader ok(bytes);
  EXPECT_EQ(read_addr_list(ok, 2), (std::vector{v4(1, 1), v6(2, 2)}));
  wire::Reader bad(bytes);
  EXPECT_EQ(read_addr_list(bad, 3), std::unexpected(WireError::Malformed));
  wire::Reader short_input(ByteView(bytes).first(10));
  EXPECT_EQ(read_addr_list(short_input, 2), std::unexpected(WireError::Truncated));
  wire::Reader huge(bytes);
  EXPECT_EQ(read_addr_list(huge, UINT64_MAX), std::unexpected(WireError::Malformed));
}

TEST(Base32, Rfc4648VectorsInLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, text] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base32::encode(as_bytes(plain), base32::kRfc4648Lower), text);
    const auto back = base32::decode(text, base32::kRfc4648Lower);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes(as_bytes(plain).begin(), as_bytes(plain).end()));
  }
  EXPECT_FALSE(base32::decode("MZXQ", base32::kRfc4648Lower));
  EXPECT_FALSE(base32::decode("mzx=", base32::kRfc4648Lower));
}

TEST(SealedBlob, RoundTripAndRefusals) {
  const auto key = Secret<32>(filled(3));
  const Bytes msg = {1, 2, 3, 4, 5};
  const Bytes blob = seal_blob(key, as_bytes("ad"), msg);
  ASSERT_EQ(blob.size(), 8 + msg.size() + 16);
  EXPECT_EQ(open_blob(key, as_bytes("ad"), blob), msg);

  // The nonce is 0000 || N under ChaCha20-Poly1305, whatever N is.
  ByteArray<12> nonce{};
  std::copy(blob.begin(), blob.begin() + 8, nonce.begin() + 4);
  EXPECT_EQ(crypto::chacha_open(key, nonce, as_bytes("ad"), ByteView(blob).subspan(8)), msg);

  EXPECT_FALSE(open_blob(key, as_bytes("other"), blob));
  EXPECT_FALSE(open_blob(Secret<32>(filled(4)), as_bytes("ad"), blob));
  Bytes flipped = blob;
  flipped[3] ^= 1;
  EXPECT_FALSE(open_blob(key, as_bytes("ad"), flipped));
  EXPECT_FALSE(open_blob(key, as_bytes("ad"), ByteView(blob).first(7)));
  EXPECT_FALSE(open_blob(key, as_bytes("ad"), ByteView(blob).first(8 + 15)));
  EXPECT_EQ(open_blob(key, {}, seal_blob(key, {}, {})), Bytes{});
  EXPECT_NE(seal_blob(key, {}, msg), seal_blob(key, {}, msg));  // fresh N each time
}

TEST(SafetyCode, GoldenSymmetricAndZeroPadded) {
  // Computed independently with the b3sum tool over the exact hash input.
  constexpr std::string_view kGolden =
      "04530 44620 95778 38980 07497 49332 54650 01925 26135 37892 90080 96811";
  const auto a = filled(0x80), b = filled(0x01);
  const std::string code = safety_code_v2(a, as_bytes("abc"), b, {});
  EXPECT_EQ(code, kGolden);
  EXPECT_EQ(code.size(), 71u);
  EXPECT_EQ(safety_code_v2(b, {}, a, as_bytes("abc")), kGolden);

  // Each party's material is bound to its own key.
  EXPECT_NE(safety_code_v2(a, {}, b, as_bytes("abc")), kGolden);
  EXPECT_NE(safety_code_v2(a, as_bytes("abd"), b, {}), kGolden);
}

}  // namespace
}  // namespace wxr::invite
