// portmap_task end to end: a fake PCP/NAT-PMP gateway, a fake SSDP responder and a
// fake IGD HTTP server on 127.x addresses, the engine's address, the gateway port,
// the SSDP target and the route file injected; the client reached only through jobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "runtime/clock.h"
#include "transport/portmap.h"
#include "transport/tests/portmap_fakes.h"
#include "runtime/tests/wait.h"
#include "transport/upnp.h"

namespace wxr::portmap {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHttp;
using testing::FakeUdp;

SocketAddr addr(const std::string& text) { return *SocketAddr::parse(text); }

struct FakeClient {
  std::atomic<bool> protect{false};
  std::mutex m;
  std::vector<std::optional<SocketAddr>> mapped;
  int queries = 0;

  bool ip_protect() {
    std::lock_guard lk(m);
    ++queries;
    return protect;
  }
  void set_mapped(std::uint64_t, std::optional<SocketAddr> a) {
    std::lock_guard lk(m);
    mapped.push_back(a);
  }
};

using Rx = runtime::Receiver<udp::Job<FakeClient>>;

// Stands in for the network task; after `limit` jobs it ends, closing the channel.
runtime::Task<void> fake_net_task(Rx rx, std::shared_ptr<FakeClient> c, int limit) {
  int n = 0;
  while (auto job = co_await rx.recv()) {
    (*job)(*c, now_us());
    if (++n == limit) break;
  }
  rx.close();
}

// The engine at 127.0.0.23, so that the guessed gateway is 127.0.0.1.
struct Harness {
  runtime::Runtime rt;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  PortCell port = std::make_shared<std::atomic<std::uint16_t>>(5000);
  runtime::Notify wake{rt.executor()};
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::vector<std::uint32_t> waits;
  std::function<void(std::uint32_t)> on_wait;  // runs on the worker before each wait
  Env env;

  Harness() {
    env.local_address = [](std::uint16_t) { return std::optional(Ipv4{127, 0, 0, 23}); };
    env.route_file = "/nonexistent/route";
    env.gateway_port = 1;  // replaced by the test's fake
    env.ssdp_target = addr("127.0.0.1:1");
    env.exchange_timeout = 50ms;
    env.ssdp_timeout = 100ms;
    env.http_timeout = 1s;
    env.on_wait = [this](std::uint32_t s) {
      {
        std::lock_guard lk(m);
        waits.push_back(s);
      }
      if (on_wait) on_wait(s);
    };
  }
  ~Harness() { rt.shutdown(); }

  void start(int job_limit = -1) {
    auto [poster, rx] = udp::make_job_channel<FakeClient>(runtime::Notify(rt.executor()));
    rt.spawn(fake_net_task(std::move(rx), client, job_limit));
    rt.spawn(run(port, wake, std::move(poster), env, ended));
  }
  static runtime::Task<void> run(PortCell p, runtime::Notify w, udp::Poster<FakeClient> poster,
                                 Env env, std::shared_ptr<std::atomic<bool>> ended) {
    co_await portmap_task<FakeClient>(p, w, std::move(poster), env);
    *ended = true;
  }
  std::vector<std::uint32_t> wait_list() {
    std::lock_guard lk(m);
    return waits;
  }
  bool waits_reach(std::size_t n) {
    return eventually([&] { return wait_list().size() >= n; });
  }
  // The outcome job runs on the network task after the wait has begun.
  bool mapped_reach(std::size_t n) {
    return eventually([&] { return mapped().size() >= n; });
  }
  std::vector<std::optional<SocketAddr>> mapped() {
    std::lock_guard lk(client->m);
    return client->mapped;
  }
  int queries() {
    std::lock_guard lk(client->m);
    return client->queries;
  }
};

using Replies = std::vector<Bytes>;

Bytes pcp_answer(const Bytes& req, std::uint8_t result, const Ipv4& ext, std::uint16_t port,
                 std::uint32_t lifetime) {
  Bytes a(req.begin(), req.end());
  a.resize(60);
  a[1] = 0x81;
  a[3] = result;
  for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
  a[42] = static_cast<std::uint8_t>(port >> 8);
  a[43] = static_cast<std::uint8_t>(port);
  std::copy(ext.begin(), ext.end(), a.begin() + 56);
  return a;
}
Bytes natpmp_external(std::uint16_t result, const Ipv4& ext) {
  return {0,
          128,
          static_cast<std::uint8_t>(result >> 8),
          static_cast<std::uint8_t>(result),
          0,
          0,
          0,
          1,
          ext[0],
          ext[1],
          ext[2],
          ext[3]};
}
Bytes natpmp_map(const Bytes& req, std::uint16_t port, std::uint32_t lifetime) {
  return {0,
          129,
          0,
          0,
          0,
          0,
          0,
          1,
          req[4],
          req[5],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port),
          static_cast<std::uint8_t>(lifetime >> 24),
          static_cast<std::uint8_t>(lifetime >> 16),
          static_cast<std::uint8_t>(lifetime >> 8),
          static_cast<std::uint8_t>(lifetime)};
}
bool is_pcp(const Bytes& b) { return !b.empty() && b[0] == 2; }

// A gateway that refuses both protocols at once.
Replies refuse_all(const Bytes& req, std::size_t, const SocketAddr&) {
  if (is_pcp(req)) return {pcp_answer(req, 1, {}, 0, 0)};
  return {natpmp_external(3, {})};
}
FakeUdp::Handler silent() {
  return [](auto&&...) { return Replies{}; };
}

TEST(PortmapTask, PcpMapsAndFollowsThePort) {
  Harness h;
  FakeUdp gw, ssdp;
  ASSERT_TRUE(gw.start("127.0.0.1", 0, [](const Bytes& req, std::size_t, const SocketAddr&) {
    return Replies{pcp_answer(req, 0, {203, 0, 113, 7}, 40000, 7200)};
  }));
  ASSERT_TRUE(ssdp.start("127.0.0.1", 0, silent()));
  h.env.gateway_port = gw.port();
  h.env.ssdp_target = SocketAddr::v4({127, 0, 0, 1}, ssdp.port());
  h.start();
  ASSERT_TRUE(h.waits_reach(1));
  ASSERT_TRUE(h.mapped_reach(1));
  EXPECT_EQ(h.mapped(), (std::vector{std::optional(addr("203.0.113.7:40000"))}));
  EXPECT_EQ(h.wait_list(), (std::vector<std::uint32_t>{3600}));
  auto reqs = gw.received();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(hex_lower(ByteView(reqs[0]).subspan(0, 24)),
            "020100000000"
            "0e1000000000000000000000ffff7f000017");
  EXPECT_EQ(hex_lower(ByteView(reqs[0]).subspan(40, 4)), "13881388");

  const auto same_nonce = [](const Bytes& a, const Bytes& b) {
    return std::equal(a.begin() + 24, a.begin() + 36, b.begin() + 24);
  };
  // A refresh of the same mapping carries the nonce that made it.
  h.wake.raise();
  ASSERT_TRUE(h.waits_reach(2));
  reqs = gw.received();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(hex_lower(ByteView(reqs[1]).subspan(40, 4)), "13881388");
  EXPECT_TRUE(same_nonce(reqs[0], reqs[1])) << "a refresh keeps the mapping's nonce";

  // A new primary port and a wake: the next cycle maps the new port at once, as a
  // new mapping with a nonce of its own.
  h.port->store(6000);
  h.wake.raise();
  ASSERT_TRUE(h.waits_reach(3));
  reqs = gw.received();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(hex_lower(ByteView(reqs[2]).subspan(40, 4)), "17701770");
  EXPECT_FALSE(same_nonce(reqs[1], reqs[2])) << "a fresh nonce for a new mapping";
  EXPECT_TRUE(ssdp.received().empty());
}

TEST(PortmapTask, RefusedPcpFallsBackToNatPmpOnTheSameGateway) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> pcp;
  };
  const Case cases[] = {
      {"59 bytes",
       [](const Bytes& r) {
         auto a = pcp_answer(r, 0, {203, 0, 113, 7}, 1, 60);
         a.resize(59);
         return a;
       }},
      {"request opcode",
       [](const Bytes& r) {
         auto a = pcp_answer(r, 0, {203, 0, 113, 7}, 1, 60);
         a[1] = 1;
         return a;
       }},
      {"result code 1",
       [](const Bytes& r) {
         return pcp_answer(r, 1, {203, 0, 113, 7}, 1, 60);
       }},
      {"another nonce",
       [](const Bytes& r) {
         auto a = pcp_answer(r, 0, {203, 0, 113, 7}, 1, 60);
         a[30] ^= 1;
         return a;
       }},
  };
  for (const auto& c : cases) {
    Harness h;
    FakeUdp gw;
    ASSERT_TRUE(gw.start("127.0.0.1", 0, [&](const Bytes& req, std::size_t, const SocketAddr&) {
      if (is_pcp(req)) return Replies{c.pcp(req)};
      if (req.size() == 2) return Replies{natpmp_external(0, {198, 51, 100, 9})};
      return Replies{natpmp_map(req, 41000, 40)};
    }));
    h.env.gateway_port = gw.port();
    h.start();
    ASSERT_TRUE(h.waits_reach(1)) << c.name;
    ASSERT_TRUE(h.mapped_reach(1)) << c.name;
    EXPECT_EQ(h.mapped(), (std::vector{std::optional(addr("198.51.100.9:41000"))})) << c.name;
    EXPECT_EQ(h.wait_list(), (std::vector<std::uint32_t>{30})) << c.name;
    const auto reqs = gw.received();
    ASSERT_EQ(reqs.size(), 3u) << c.name;
    EXPECT_EQ(hex_lower(reqs[1]), "0000");
    EXPECT_EQ(hex_lower(reqs[2]), "000100001388138800000e10");
  }
}

// Two gateways on one port: 127.0.0.2 from the route file, then the guess 127.0.0.1.
struct TwoGateways {
  FakeUdp first, second, ssdp;
  std::filesystem::path routes =
      std::filesystem::temp_directory_path() / ("wxr_portmap_routes_" + std::to_string(::getpid()));

  bool start(Harness& h, FakeUdp::Handler a, FakeUdp::Handler b) {
    // The same port on both addresses; another process may hold it on one of them.
    for (int tries = 0;; ++tries) {
      if (!first.start("127.0.0.2", 0, a)) return false;
      if (second.start("127.0.0.1", first.port(), b)) break;
      first.stop();
      if (tries == 20) return false;
    }
    if (!ssdp.start("127.0.0.1", 0, silent())) return false;
    std::ofstream(routes) << "Iface\tDestination\tGateway\nlo\t00000000\t0200007F\t0003\n";
    h.env.route_file = routes;
    h.env.gateway_port = first.port();
    h.env.ssdp_target = SocketAddr::v4({127, 0, 0, 1}, ssdp.port());
    return true;
  }
  ~TwoGateways() { std::filesystem::remove(routes); }
};

TEST(PortmapTask, GatewaysAreTriedInOrder) {
  Harness h;
  TwoGateways gws;
  ASSERT_TRUE(gws.start(h, refuse_all, [](const Bytes& req, std::size_t, const SocketAddr&) {
    return Replies{pcp_answer(req, 0, {203, 0, 113, 7}, 40000, 600)};
  }));
  h.start();
  ASSERT_TRUE(h.waits_reach(1));
  ASSERT_TRUE(h.mapped_reach(1));
  EXPECT_EQ(h.mapped(), (std::vector{std::optional(addr("203.0.113.7:40000"))}));
  EXPECT_EQ(gws.first.received().size(), 2u);  // PCP, NAT-PMP external address
  EXPECT_EQ(gws.second.received().size(), 1u);
  EXPECT_TRUE(gws.ssdp.received().empty());
}

TEST(PortmapTask, SharedExternalAddressEndsTheCycleAndBacksOff) {
  Harness h;
  h.env.second = 1ms;
  TwoGateways gws;
  ASSERT_TRUE(gws.start(
      h,
      [](const Bytes& req, std::size_t, const SocketAddr&) {
        return Replies{pcp_answer(req, 0, {100, 72, 0, 5}, 40000, 7200)};
      },
      silent()));
  h.start();
  ASSERT_TRUE(h.waits_reach(2));
  ASSERT_TRUE(h.mapped_reach(2));
  const auto waits = h.wait_list();
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 2), (std::vector<std::uint32_t>{300, 600}));
  EXPECT_EQ(h.mapped()[0], std::nullopt);
  for (const auto& r : gws.first.received()) EXPECT_TRUE(is_pcp(r));  // no NAT-PMP
  EXPECT_TRUE(gws.second.received().empty());                         // no other gateway
  EXPECT_TRUE(gws.ssdp.received().empty());                           // no UPnP
}

TEST(PortmapTask, FailedCyclesBackOffAndAWakeResets) {
  Harness h;
  h.env.second = 10us;
  h.env.ssdp_timeout = 10ms;
  h.on_wait = [&h, woke = false](std::uint32_t s) mutable {
    if (s == 2400 && !woke) {
      woke = true;
      h.wake.raise();  // remembered: the 2,400 s wait ends at once
    }
  };
  FakeUdp gw;
  ASSERT_TRUE(gw.start("127.0.0.1", 0, refuse_all));
  h.env.gateway_port = gw.port();
  h.start();
  ASSERT_TRUE(h.waits_reach(7));
  const auto waits = h.wait_list();
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 7),
            (std::vector<std::uint32_t>{300, 600, 1200, 2400, 300, 600, 1200}));
}

TEST(PortmapTask, AWakeWhileProtectedKeepsTheBackoff) {
  Harness h;
  h.env.second = 10us;
  h.env.ssdp_timeout = 10ms;
  auto client = h.client;
  h.on_wait = [&h, client, seen = 0](std::uint32_t s) mutable {
    if (++seen == 2) client->protect = true;  // during the 600 s wait
    if (seen == 3) {                          // the protected wait: lift it and wake
      client->protect = false;
      h.wake.raise();
    }
  };
  FakeUdp gw;
  ASSERT_TRUE(gw.start("127.0.0.1", 0, refuse_all));
  h.env.gateway_port = gw.port();
  h.start();
  ASSERT_TRUE(h.waits_reach(4));
  const auto waits = h.wait_list();
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 4),
            (std::vector<std::uint32_t>{300, 600, 3600, 1200}));
}

TEST(PortmapTask, NothingIsSentWhileIpProtectionIsOn) {
  Harness h;
  h.client->protect = true;
  FakeUdp gw, ssdp;
  ASSERT_TRUE(gw.start("127.0.0.1", 0, [](const Bytes& req, std::size_t, const SocketAddr&) {
    return Replies{pcp_answer(req, 0, {203, 0, 113, 7}, 40000, 7200)};
  }));
  ASSERT_TRUE(ssdp.start("127.0.0.1", 0, silent()));
  h.env.gateway_port = gw.port();
  h.env.ssdp_target = SocketAddr::v4({127, 0, 0, 1}, ssdp.port());
  h.start();
  ASSERT_TRUE(h.waits_reach(1));
  EXPECT_EQ(h.wait_list(), (std::vector<std::uint32_t>{3600}));
  h.wake.raise();  // asks again at once
  ASSERT_TRUE(h.waits_reach(2));
  EXPECT_EQ(h.queries(), 2);
  EXPECT_TRUE(h.mapped().empty());
  EXPECT_TRUE(gw.received().empty());
  EXPECT_TRUE(ssdp.received().empty());

  h.client->protect = false;
  h.wake.raise();
  ASSERT_TRUE(h.waits_reach(3));
  ASSERT_TRUE(h.mapped_reach(1));
  EXPECT_EQ(h.mapped().size(), 1u);
  EXPECT_EQ(gw.received().size(), 1u);
}

TEST(PortmapTask, WithoutAPrivateAddressNothingIsAsked) {
  Harness h;
  h.env.local_address = [](std::uint16_t) { return std::optional<Ipv4>(); };
  h.start();
  ASSERT_TRUE(h.waits_reach(1));
  h.wake.raise();
  ASSERT_TRUE(h.waits_reach(2));
  EXPECT_EQ(h.wait_list(), (std::vector<std::uint32_t>{600, 600}));
  EXPECT_EQ(h.queries(), 0);
}

TEST(PortmapTask, EndsWhenJobsCanNoLongerBePosted) {
  Harness h;
  h.client->protect = true;
  h.env.second = 1us;
  h.start(1);  // the network task takes one job and ends
  ASSERT_TRUE(eventually([&] { return h.ended->load(); }));
  EXPECT_EQ(h.queries(), 1);
}

// ---------------------------------------------------------------------------------
// UPnP IGD.

constexpr std::string_view kDescription =
    "<?xml version=\"1.0\"?><root><device><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
    "<controlURL>/l3f</controlURL></service></serviceList><deviceList><device>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<controlURL>{ctl}</controlURL></service></serviceList></device></deviceList>"
    "</device></root>";

// How the fake IGD behaves in one case.
struct Igd {
  std::string ssdp_from = "127.0.0.1";  // source of the SSDP answer
  std::string http_ip = "127.0.0.1";
  std::string location = "http://{http}/rootDesc.xml";
  std::string control = "ctl/IPConn";
  std::string description = std::string(kDescription);
  std::string add_status = "200 OK";
  std::string external = "203.0.113.50";
  bool utf8 = true;
};

std::string fill(std::string s, std::string_view key, const std::string& value) {
  for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
    s.replace(at, key.size(), value);
  }
  return s;
}

struct UpnpRig {
  FakeUdp gw, ssdp;
  FakeHttp srv;
  int reply_fd = -1;

  bool start(Harness& h, const Igd& igd) {
    if (!gw.start("127.0.0.1", 0, refuse_all)) return false;
    if (!srv.start(igd.http_ip, [igd](const std::string& req) {
          if (req.starts_with("GET ")) {
            return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" +
                   fill(igd.description, "{ctl}", igd.control);
          }
          if (req.find("#AddPortMapping\"") != std::string::npos) {
            return "HTTP/1.1 " + igd.add_status + "\r\n\r\n<ok/>";
          }
          return "HTTP/1.1 200 OK\r\n\r\n<s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
                 "<NewExternalIPAddress>" +
                 igd.external +
                 "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
        })) {
      return false;
    }
    reply_fd = testing::bound_socket(SOCK_DGRAM, addr(igd.ssdp_from + ":0"));
    if (reply_fd < 0) return false;
    const std::string http_host = igd.http_ip + ":" + std::to_string(srv.port());
    std::string answer =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
        "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLocation: " +
        fill(igd.location, "{http}", http_host) + "\r\n\r\n";
    if (!igd.utf8) answer += "\xff";
    const int fd = reply_fd;
    if (!ssdp.start("127.0.0.1", 0,
                    [fd, answer](const Bytes&, std::size_t, const SocketAddr& from) {
                      testing::send_udp(fd, as_bytes(answer), from);
                      return Replies{};
                    })) {
      return false;
    }
    h.env.gateway_port = gw.port();
    h.env.ssdp_target = SocketAddr::v4({127, 0, 0, 1}, ssdp.port());
    return true;
  }
  ~UpnpRig() {
    ssdp.stop();
    if (reply_fd >= 0) ::close(reply_fd);
  }
};

TEST(PortmapTask, UpnpMapsThroughTheGatewaysIgd) {
  Harness h;
  UpnpRig rig;
  ASSERT_TRUE(rig.start(h, Igd{}));
  h.start();
  ASSERT_TRUE(h.waits_reach(1));
  ASSERT_TRUE(h.mapped_reach(1));
  EXPECT_EQ(h.mapped(), (std::vector{std::optional(addr("203.0.113.50:5000"))}));
  EXPECT_EQ(h.wait_list(), (std::vector<std::uint32_t>{1800}));

  const auto searches = rig.ssdp.received();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(std::string(searches[0].begin(), searches[0].end()), ssdp_search());
  EXPECT_EQ(rig.ssdp.last_source()->ip, addr("127.0.0.23:0").ip);  // sent from the engine's address

  const std::string host = "127.0.0.1:" + std::to_string(rig.srv.port());
  const auto reqs = rig.srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], http_get("/rootDesc.xml", host));
  const std::string st = "urn:schemas-upnp-org:service:WANIPConnection:1";
  EXPECT_EQ(reqs[1],
            http_soap("/ctl/IPConn", host, st, "AddPortMapping",
                      soap("AddPortMapping", st, add_port_mapping_args(5000, {127, 0, 0, 23}))));
  EXPECT_EQ(reqs[2], http_soap("/ctl/IPConn", host, st, "GetExternalIPAddress",
                               soap("GetExternalIPAddress", st, {})));
}

TEST(PortmapTask, UpnpRefusals) {
  struct Case {
    const char* name;
    Igd igd;
    std::size_t http_requests;  // how far the exchange got
  };
  auto with = [](auto edit) {
    Igd i;
    edit(i);
    return i;
  };
  const Case cases[] = {
      {"location names a host", with([](Igd& i) { i.location = "http://localhost:1/d.xml"; }), 0},
      {"location is another IP", with([](Igd& i) {
         i.http_ip = "127.0.0.3";
         i.location = "http://{http}/rootDesc.xml";
       }),
       0},
      {"answer from a device that is no gateway", with([](Igd& i) {
         i.ssdp_from = "127.0.0.9";
         i.http_ip = "127.0.0.9";
       }),
       0},
      {"answer not UTF-8", with([](Igd& i) { i.utf8 = false; }), 0},
      {"no WAN connection service",
       with([](Igd& i) { i.description = "<root><device></device></root>"; }), 1},
      {"control URL on another IP", with([](Igd& i) { i.control = "http://127.0.0.3:80/ctl"; }), 1},
      {"control URL that would split the request line",
       with([](Igd& i) { i.control = "/ctl HTTP/1.0\r\nX: y"; }), 1},
      {"AddPortMapping refused", with([](Igd& i) { i.add_status = "500 Internal Server Error"; }),
       2},
      {"private external address", with([](Igd& i) { i.external = "192.168.0.5"; }), 3},
      {"external address not an IP", with([](Igd& i) { i.external = "unknown"; }), 3},
  };
  for (const auto& c : cases) {
    Harness h;
    UpnpRig rig;
    ASSERT_TRUE(rig.start(h, c.igd)) << c.name;
    h.start();
    ASSERT_TRUE(h.waits_reach(1)) << c.name;
    ASSERT_TRUE(h.mapped_reach(1)) << c.name;
    EXPECT_EQ(h.mapped(), (std::vector<std::optional<SocketAddr>>{std::nullopt})) << c.name;
    EXPECT_EQ(h.wait_list(), (std::vector<std::uint32_t>{300})) << c.name;
    EXPECT_EQ(rig.srv.requests().size(), c.http_requests) << c.name;
  }
}

}  // namespace
}  // namespace wxr::portmap
