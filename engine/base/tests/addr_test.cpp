#include "base/addr.h"

#include <gtest/gtest.h>

namespace wxr {
namespace {

Bytes encode(const SocketAddr& a) {
  wire::Writer w;
  addr::write_addr(w, a);
  return std::move(w).finish();
}

TEST(Addr, Vectors) {
  EXPECT_EQ(encode(SocketAddr::v4({10, 0, 0, 1}, 443)),
            (Bytes{0x04, 0x0a, 0x00, 0x00, 0x01, 0x01, 0xbb}));
  ByteArray<16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 0x01;
  Bytes want = {0x06};
  want.insert(want.end(), v6.begin(), v6.end());
  want.push_back(0x23);
  want.push_back(0x28);
  EXPECT_EQ(encode(SocketAddr::v6(v6, 9000)), want);
  EXPECT_EQ(SocketAddr::parse("[2001:db8::1]:9000"), SocketAddr::v6(v6, 9000));
}

TEST(Addr, RoundTripDropsFlowAndScopeAndKeepsMappedAsV6) {
  const auto mapped = SocketAddr::v4({192, 0, 2, 7}, 5000).mapped();
  ByteArray<16> ll{};
  ll[0] = 0xfe;
  ll[1] = 0x80;
  ll[15] = 9;
  const SocketAddr cases[] = {
      SocketAddr::v4({127, 0, 0, 1}, 1),
      SocketAddr::v6(ll, 65535, 0x12345, 3),
      mapped,
  };
  for (const auto& a : cases) {
    SCOPED_TRACE(a.to_string());
    const Bytes b = encode(a);
    EXPECT_EQ(b.size(), a.is_v4() ? 7u : 19u);
    wire::Reader r(b);
    auto back = addr::read_addr(r);
    ASSERT_TRUE(back);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(back->family, a.family);
    EXPECT_EQ(back->ip, a.ip);
    EXPECT_EQ(back->port, a.port);
    EXPECT_EQ(back->flowinfo, 0u);
    EXPECT_EQ(back->scope_id, 0u);
  }
  EXPECT_EQ(encode(mapped)[0], 6);
}

TEST(Addr, Failures) {
  struct Case {
    const char* name;
    Bytes bytes;
    WireError want;
  };
  const Case cases[] = {
      {"empty", {}, WireError::Truncated},
      {"lone tag 4", {4}, WireError::Truncated},
      {"v4 missing a port byte", {4, 1, 2, 3, 4, 0}, WireError::Truncated},
      {"v6 with 15 address bytes", Bytes(16, 0), WireError::Truncated},
      {"tag 0", {0, 1, 2, 3, 4, 5, 6}, WireError::Malformed},
      {"tag 5", {5, 1, 2, 3, 4, 5, 6}, WireError::Malformed},
      {"tag 41", {41, 1, 2, 3, 4, 5, 6}, WireError::Malformed},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).starts_with("v6")) c.bytes[0] = 6;
    wire::Reader r(c.bytes);
    auto a = addr::read_addr(r);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.want);
  }
}

TEST(Addr, TextForms) {
  EXPECT_EQ(SocketAddr::v4({1, 2, 3, 4}, 80).to_string(), "1.2.3.4:80");
  EXPECT_EQ(SocketAddr::parse("1.2.3.4:80"), SocketAddr::v4({1, 2, 3, 4}, 80));
  EXPECT_EQ(SocketAddr::parse("[::1]:7")->to_string(), "[::1]:7");
  EXPECT_EQ(SocketAddr::v4({1, 2, 3, 4}, 80).mapped().unmapped(), SocketAddr::v4({1, 2, 3, 4}, 80));
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "300.1.1.1:1", "[::1:7",
                          "::1:7", "host:80"}) {
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace wxr
