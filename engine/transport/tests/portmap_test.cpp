#include "transport/portmap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "runtime/clock.h"
#include "transport/portmap_io.h"
#include "transport/tests/portmap_fakes.h"
#include "runtime/tests/wait.h"
#include "transport/upnp.h"

namespace wxr::portmap {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHttp;
using testing::FakeUdp;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// ---------------------------------------------------------------------------------
// Choosing the local address and the gateways.

TEST(Portmap, ChooseLocalTakesTheFirstPrivateIpv4) {
  EXPECT_EQ(choose_local({addr("[2001:db8::5]:1"), addr("100.64.0.2:1"), addr("172.20.0.9:1"),
                          addr("192.168.1.5:1")}),
            (Ipv4{172, 20, 0, 9}));
  EXPECT_EQ(choose_local({addr("10.9.8.7:1")}), (Ipv4{10, 9, 8, 7}));
  EXPECT_EQ(choose_local({addr("127.0.0.1:1"), addr("169.254.3.3:1"), addr("172.32.0.1:1")}),
            std::nullopt);
  EXPECT_EQ(choose_local({}), std::nullopt);
}

constexpr std::string_view kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(Portmap, GatewayGuessTable) {
  const Ipv4 local{192, 168, 1, 23};
  struct Case {
    const char* name;
    std::string routes;
    std::vector<Ipv4> gateways;
  };
  const std::string h(kRouteHeader);
  const Case cases[] = {
      {"no route file", "", {{192, 168, 1, 1}}},
      {"route equal to the guess",
       h + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n",
       {{192, 168, 1, 1}}},
      {"routes first, guess last",
       h + "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\n"
           "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\n"
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n",
       {{192, 168, 1, 254}, {10, 0, 0, 1}, {192, 168, 1, 1}}},
      {"repeated gateways appear once",
       h + "a 00000000 FE01A8C0\nb 00000000 0101A8C0\nc 00000000 FE01A8C0\n",
       {{192, 168, 1, 254}, {192, 168, 1, 1}}},
      {"short hex", "eth0 00000000 1\n", {{1, 0, 0, 0}, {192, 168, 1, 1}}},
      {"unusable gateway fields",
       "a 00000000 00000000\nb 00000000 0x0101A8C0\nc 00000000 1FFFFFFFF\n"
       "d 00000000 -1\ne 00000000 G101A8C0\nf 0 0101A8C0\ng 00000000\n",
       {{192, 168, 1, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_guess(local, c.routes), c.gateways) << c.name;
}

TEST(Portmap, GatewayGuessIsBounded) {
  std::string routes;
  for (int i = 2; i < 40; ++i) routes += "eth0 00000000 " + std::to_string(i + 10) + "01A8C0\n";
  const auto g = gateway_guess({192, 168, 1, 23}, routes);
  ASSERT_EQ(g.size(), kMaxGateways);
  EXPECT_EQ(g.back(), (Ipv4{192, 168, 1, 1}));  // the guess is never crowded out
}

TEST(Portmap, ReadRouteFile) {
  EXPECT_EQ(read_route_file("/nonexistent/route"), "");
  const auto path =
      std::filesystem::temp_directory_path() / ("wxr_portmap_route_" + std::to_string(::getpid()));
  std::ofstream(path) << std::string(kMaxRouteFile + 100, 'x');
  EXPECT_EQ(read_route_file(path).size(), kMaxRouteFile);
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------
// Deciding on a grant, and the waits between cycles.

TEST(Portmap, IsPublicTable) {
  struct Case {
    const char* addr;
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.5:0", true},
      {"8.8.8.8:0", true},
      {"100.63.255.255:0", true},
      {"100.128.0.0:0", true},
      {"0.0.0.0:0", false},
      {"0.1.2.3:0", false},
      {"10.0.0.1:0", false},
      {"127.0.0.1:0", false},
      {"172.16.0.1:0", false},
      {"192.168.1.1:0", false},
      {"100.64.0.1:0", false},
      {"100.72.0.5:0", false},
      {"169.254.1.1:0", false},
      {"224.0.0.1:0", false},
      {"255.255.255.255:0", false},
      {"[2001:db8::1]:0", true},
      {"[::]:0", false},
      {"[::1]:0", false},
      {"[fe80::1]:0", false},
      {"[fd00::1]:0", false},
      {"[ff02::1]:0", false},
      {"[::ffff:203.0.113.5]:0", true},
      {"[::ffff:10.0.0.1]:0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public(addr(c.addr)), c.ok) << c.addr;
}

TEST(Portmap, DecideTable) {
  struct Case {
    const char* external;
    std::uint32_t lifetime;
    std::optional<std::string> mapped;
    std::uint32_t refresh;
  };
  const Case cases[] = {
      {"203.0.113.5:40000", 7200, "203.0.113.5:40000", 3600},
      {"203.0.113.5:40000", 40, "203.0.113.5:40000", 30},
      {"203.0.113.5:40000", 1, "203.0.113.5:40000", 30},
      {"203.0.113.5:40000", 3600, "203.0.113.5:40000", 1800},
      {"203.0.113.5:40000", 0xffffffff, "203.0.113.5:40000", kMaxRefresh},
      {"[2001:db8::7]:40000", 600, "[2001:db8::7]:40000", 300},
      {"100.72.0.5:40000", 7200, std::nullopt, 0},
      {"192.168.0.2:40000", 7200, std::nullopt, 0},
      {"[fe80::1]:40000", 7200, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto a = addr(c.external);
    const Outcome o = decide({c.lifetime, a.port, a});
    EXPECT_EQ(o.mapped ? std::optional(o.mapped->to_string()) : std::nullopt, c.mapped)
        << c.external << " " << c.lifetime;
    EXPECT_EQ(o.refresh, c.refresh) << c.external << " " << c.lifetime;
  }
}

TEST(Portmap, BackoffDoublesToAnHourAndResets) {
  Backoff b;
  const Outcome none;
  const Outcome mapped{addr("203.0.113.5:1"), 900};
  std::vector<std::uint32_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(b.after(none));
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{300, 600, 1200, 2400, 3600, 3600}));
  EXPECT_EQ(b.after(mapped), 900u);
  EXPECT_EQ(b.after(none), 300u);
  b.after(none);
  b.after(none);
  b.woken();
  EXPECT_EQ(b.after(none), 300u);
}

// ---------------------------------------------------------------------------------
// The exchanges.

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PortmapIo, UdpExchangeIgnoresOtherSourcesAndRetries) {
  runtime::Runtime rt;
  const int other = testing::bound_socket(SOCK_DGRAM, addr("127.0.0.2:0"));
  ASSERT_GE(other, 0);
  FakeUdp gw;
  ASSERT_TRUE(gw.start("127.0.0.1", 0, [&](const Bytes&, std::size_t nth, const SocketAddr& from) {
    if (nth == 0) return std::vector<Bytes>{};  // the first attempt goes unanswered
    testing::send_udp(other, bytes_of("spoofed"), from);
    return std::vector<Bytes>{bytes_of("answer")};
  }));
  const auto got =
      rt.block_on(udp_exchange(SocketAddr::v4({127, 0, 0, 1}, gw.port()), bytes_of("ask"), 200ms));
  ::close(other);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bytes_of("answer"));
  EXPECT_EQ(gw.received().size(), 2u);
}

TEST(PortmapIo, UdpExchangeGivesUpAfterTwoAttempts) {
  runtime::Runtime rt;
  FakeUdp gw;
  ASSERT_TRUE(gw.start("127.0.0.1", 0, [](auto&&...) { return std::vector<Bytes>{}; }));
  const auto got =
      rt.block_on(udp_exchange(SocketAddr::v4({127, 0, 0, 1}, gw.port()), bytes_of("ask"), 30ms));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(gw.received().size(), 2u);
}

TEST(PortmapIo, HttpBoundsWhatItKeeps) {
  runtime::Runtime rt;
  struct Case {
    const char* name;
    std::string response;
    std::optional<std::size_t> size;
  };
  const Case cases[] = {
      {"whole response", "HTTP/1.1 200 OK\r\n\r\nbody", 23},
      {"cut at 64 KiB", std::string(100'000, 'a'), kMaxHttpResponse},
      {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe", std::nullopt},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    FakeHttp srv;
    ASSERT_TRUE(srv.start("127.0.0.1", [&](const std::string&) { return c.response; }));
    const auto got = rt.block_on(
        http(SocketAddr::v4({127, 0, 0, 1}, srv.port()), http_get("/", "127.0.0.1"), 2s));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got ? std::optional(got->value().size()) : std::nullopt, c.size) << c.name;
  }
}

TEST(PortmapIo, HttpFailsOnSilenceAndRefusal) {
  runtime::Runtime rt;
  FakeHttp slow;
  ASSERT_TRUE(slow.start("127.0.0.1", [](const std::string&) {
    std::this_thread::sleep_for(400ms);  // answers only after the limit
    return std::string("HTTP/1.1 200 OK\r\n\r\n");
  }));
  const auto late =
      rt.block_on(http(SocketAddr::v4({127, 0, 0, 1}, slow.port()), http_get("/", "x"), 100ms));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, std::nullopt);

  const int closed = testing::bound_socket(SOCK_STREAM, addr("127.0.0.1:0"));
  const auto port = testing::port_of(closed);
  ::close(closed);
  const auto refused =
      rt.block_on(http(SocketAddr::v4({127, 0, 0, 1}, port), http_get("/", "x"), 1s));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::nullopt);
}

}  // namespace
}  // namespace wxr::portmap
