/*
 * Checks the exact bytes of the PCP and NAT-PMP requests and which answers the parsers accept.
 * Requests are compared as hex, one literal per field or group of fields. PCP answers are built by
 * pcp_answer and then altered, while NAT-PMP answers are written out as hex. The refused rows
 * differ from an accepted answer in one respect, so a failing row points at the check involved; an
 * empty optional in a row means the parser must refuse.
 */
#include "transport/pcp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/wire.h"

namespace wxr::portmap {
namespace {

// Twelve different bytes, so a shifted or reordered copy shows up in the comparison.
const Nonce kNonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Takes two digits at a time, "c0a8" giving c0 and a8; an odd last digit is dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Pcp, MapRequestIsByteExact) {
  const auto req = pcp_map_request({192, 168, 1, 23}, 5000, kNonce);
  EXPECT_EQ(hex_lower(req),
            "02010000"
            "00000e10"
            "00000000000000000000ffffc0a80117"
            "000102030405060708090a0b"
            "11000000"
            "1388"
            "1388"
            "00000000000000000000ffff00000000");
}

// A MAP success response: lifetime, external port and the 16-byte external address.
Bytes pcp_answer(std::uint32_t lifetime, std::uint16_t port, std::string_view ext16_hex) {
  // A 24-byte header plus the 36-byte MAP payload. The zero fill also sets the result code in byte
  // 3 to success.
  Bytes a(60, 0);
  a[0] = 2;
  // Opcode 1 (MAP) with the top bit set, which marks a response.
  a[1] = 0x81;
  // Big-endian: 7200 is 0x1c20, so bytes 4 to 7 become 00 00 1c 20.
  a[4] = static_cast<std::uint8_t>(lifetime >> 24);
  a[5] = static_cast<std::uint8_t>(lifetime >> 16);
  a[6] = static_cast<std::uint8_t>(lifetime >> 8);
  a[7] = static_cast<std::uint8_t>(lifetime);
  std::copy(kNonce.begin(), kNonce.end(), a.begin() + 24);
  a[36] = 17;
  a[40] = 0x13;
  a[41] = 0x88;
  a[42] = static_cast<std::uint8_t>(port >> 8);
  a[43] = static_cast<std::uint8_t>(port);
  const Bytes ext = from_hex(ext16_hex);
  // The address must be exactly 16 bytes, as it fills bytes 44 to 59, the end of the buffer.
  std::copy(ext.begin(), ext.end(), a.begin() + 44);
  return a;
}

constexpr std::string_view kExtV4 = "00000000000000000000ffffcb007105";  // 203.0.113.5
constexpr std::string_view kExtV6 = "20010db8000000000000000000000007";

TEST(Pcp, ParseMapTable) {
  struct Case {
    const char* name;
    Bytes answer;
    std::optional<std::string> external;  // nothing: refused
    std::uint32_t lifetime = 0;
  };
  // Takes the answer by value, so each row alters its own copy and ok stays intact.
  auto edit = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  const Bytes ok = pcp_answer(7200, 40000, kExtV4);
  Bytes longer = ok;
  longer.resize(80, 0xaa);  // options after the MAP payload are not looked at
  Bytes short59 = ok;
  short59.resize(59);
  // Byte 35 is the last one of the nonce, so that row differs from kNonce only there. A zero
  // external port is passed on here, unlike in the NAT-PMP table.
  const Case cases[] = {
      {"ipv4 external", ok, "203.0.113.5:40000", 7200},
      {"ipv6 external", pcp_answer(40, 1, kExtV6), "[2001:db8::7]:1", 40},
      {"with options", longer, "203.0.113.5:40000", 7200},
      {"zero port is returned", pcp_answer(7200, 0, kExtV4), "203.0.113.5:0", 7200},
      {"59 bytes", short59, std::nullopt},
      {"request opcode", edit(ok, 1, 0x01), std::nullopt},
      {"result code 1", edit(ok, 3, 1), std::nullopt},
      {"version 0", edit(ok, 0, 0), std::nullopt},
      {"another nonce", edit(ok, 35, 0xff), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto g = pcp_parse_map(c.answer, kNonce);
    // ASSERT leaves the test on a mismatch, so past the next line both optionals are known to hold
    // a value.
    ASSERT_EQ(g.has_value(), c.external.has_value()) << c.name;
    if (!g) continue;
    EXPECT_EQ(g->external.to_string(), *c.external) << c.name;
    EXPECT_EQ(g->lifetime, c.lifetime) << c.name;
  }
}

TEST(NatPmp, RequestsAreByteExact) {
  EXPECT_EQ(hex_lower(natpmp_external_request()), "0000");
  EXPECT_EQ(hex_lower(natpmp_map_request(5000)),
            "00010000"
            "1388"
            "1388"
            "00000e10");
}

// c6336409 reads byte by byte as 198.51.100.9. A full answer is 12 bytes; extra bytes are
// tolerated, one missing byte is not.
TEST(NatPmp, ExternalAnswerTable) {
  struct Case {
    const char* name;
    std::string hex;
    std::optional<Ipv4> ip;
  };
  const Case cases[] = {
      {"ok",
       "00800000"
       "00001234"
       "c6336409",
       Ipv4{198, 51, 100, 9}},
      {"longer",
       "00800000"
       "00001234"
       "c6336409"
       "ffff",
       Ipv4{198, 51, 100, 9}},
      {"result 3",
       "00800003"
       "00001234"
       "c6336409",
       std::nullopt},
      {"11 bytes",
       "00800000"
       "00001234"
       "c63364",
       std::nullopt},
      {"opcode 129",
       "00810000"
       "00001234"
       "c6336409",
       std::nullopt},
      {"version 2",
       "02800000"
       "00001234"
       "c6336409",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(natpmp_parse_external(from_hex(c.hex)), c.ip) << c.name;
}

TEST(NatPmp, MapAnswerTable) {
  struct Case {
    const char* name;
    std::string hex;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> port_lifetime;
  };
  // After the first two words come the internal port, the external port and the lifetime. 0x1389
  // is 5001, which must be refused because the parser is asked about 5000.
  const Case cases[] = {
      {"ok",
       "00810000"
       "00001234"
       "1388"
       "a028"
       "00000e10",
       std::pair{0xa028, 3600u}},
      {"port 0",
       "00810000"
       "00001234"
       "1388"
       "0000"
       "00000e10",
       std::nullopt},
      {"lifetime 0",
       "00810000"
       "00001234"
       "1388"
       "a028"
       "00000000",
       std::nullopt},
      {"result 2",
       "00810002"
       "00001234"
       "1388"
       "a028"
       "00000e10",
       std::nullopt},
      {"15 bytes",
       "00810000"
       "00001234"
       "1388"
       "a028"
       "000000",
       std::nullopt},
      {"opcode 128",
       "00800000"
       "00001234"
       "1388"
       "a028"
       "00000e10",
       std::nullopt},
      {"another internal port",
       "00810000"
       "00001234"
       "1389"
       "a028"
       "00000e10",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto g = natpmp_parse_map(from_hex(c.hex), 5000);
    ASSERT_EQ(g.has_value(), c.port_lifetime.has_value()) << c.name;
    if (!g) continue;
    EXPECT_EQ(g->port, c.port_lifetime->first) << c.name;
    EXPECT_EQ(g->lifetime, c.port_lifetime->second) << c.name;
  }
}

}  // namespace
}  // namespace wxr::portmap
