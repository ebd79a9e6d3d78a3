#include "transport/stun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/wire.h"
#include "runtime/clock.h"
#include "runtime/tests/wait.h"
#include "transport/udp.h"

namespace wxr::stun {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;
using wxr::testing::eventually;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

const TxId kTx{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// ---------------------------------------------------------------------------------
// Building responses.

struct Attr {
  Attr(std::uint16_t t, Bytes v, std::optional<std::uint16_t> c = {})
      : type(t), value(std::move(v)), claimed(c) {}
  std::uint16_t type;
  Bytes value;
  std::optional<std::uint16_t> claimed;  // a length other than the value's
};

struct Header {
  ByteArray<2> type{0x01, 0x01};
  ByteArray<4> cookie = kMagicCookie;
  std::optional<std::uint16_t> length;  // the attribute area's length; default: what follows
};
Header with_type(std::uint8_t a, std::uint8_t b) {
  Header h;
  h.type = {a, b};
  return h;
}
Header with_cookie(ByteArray<4> c) {
  Header h;
  h.cookie = c;
  return h;
}
Header with_length(std::uint16_t l) {
  Header h;
  h.length = l;
  return h;
}

Bytes message(const std::vector<Attr>& attrs, Header h = {}, const TxId& tx = kTx) {
  wire::Writer body;
  for (const auto& a : attrs) {
    body.put_u16(a.type).put_u16(a.claimed.value_or(static_cast<std::uint16_t>(a.value.size())));
    body.put(a.value);
    while (body.size() % 4) body.put_u8(0);
  }
  wire::Writer w;
  w.put(h.type).put_u16(h.length.value_or(static_cast<std::uint16_t>(body.size()))).put(h.cookie);
  w.put(tx).put(body.bytes());
  return std::move(w).finish();
}

// An address attribute value as a server writes it: XOR-ed for XOR-MAPPED-ADDRESS.
Bytes address_value(const SocketAddr& a, bool xored, const TxId& tx = kTx) {
  ByteArray<16> mask{};
  std::uint16_t port = a.port;
  if (xored) {
    std::copy(kMagicCookie.begin(), kMagicCookie.end(), mask.begin());
    std::copy(tx.begin(), tx.end(), mask.begin() + 4);
    port ^= 0x2112;
  }
  Bytes v{0x00, static_cast<std::uint8_t>(a.is_v4() ? 1 : 2), static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
  const ByteView ip = a.octets();
  for (std::size_t i = 0; i < ip.size(); ++i) v.push_back(ip[i] ^ mask[i]);
  return v;
}

Attr xor_mapped(const char* a) { return {kXorMappedAddress, address_value(addr(a), true)}; }
Attr mapped(const char* a) { return {kMappedAddress, address_value(addr(a), false)}; }
Attr software() { return {0x8022, Bytes{'w', 'x', 'r', '/', '1'}}; }

Bytes unhex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    i += 2;
  }
  return out;
}

// The sample responses of RFC 5769 (sections 2.2 and 2.3): SOFTWARE, XOR-MAPPED-
// ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
const char* kRfc5769V4 =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96";
const char* kRfc5769V6 =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
    "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c";

// ---------------------------------------------------------------------------------
// The pure functions.

TEST(StunRequest, IsTheTwentyByteBindingRequest) {
  TxId tx;
  for (std::uint8_t i = 0; i < 12; ++i) tx[i] = i;
  EXPECT_EQ(request(tx), unhex("00010000 2112a442 00010203 04050607 08090a0b"));
  // What we send is nothing we would accept as an answer.
  EXPECT_FALSE(parse_response(request(tx)));
}

TEST(StunParse, AcceptedResponses) {
  struct Case {
    const char* name;
    Bytes datagram;
    const char* mapped;
  };
  Bytes trailing = message({xor_mapped("198.51.100.7:4000")});
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef, 0x01});
  Bytes stray = message({mapped("198.51.100.9:9")});
  stray[3] += 2;  // two bytes after the last attribute: too few for another
  stray.insert(stray.end(), {0x00, 0x20});
  const Case cases[] = {
      {"RFC 5769 IPv4", unhex(kRfc5769V4), "192.0.2.1:32853"},
      {"RFC 5769 IPv6", unhex(kRfc5769V6), "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"XOR-MAPPED 203.0.113.5:54321 as f5 23 / ea 12 d5 47",
       message({{kXorMappedAddress, unhex("0001f523 ea12d547")}}), "203.0.113.5:54321"},
      {"XOR after MAPPED", message({mapped("192.0.2.9:1"), xor_mapped("203.0.113.5:2")}),
       "203.0.113.5:2"},
      {"XOR before MAPPED", message({xor_mapped("203.0.113.5:2"), mapped("192.0.2.9:1")}),
       "203.0.113.5:2"},
      {"MAPPED only", message({software(), mapped("192.0.2.9:1")}), "192.0.2.9:1"},
      {"MAPPED IPv6 only", message({mapped("[2001:db8::5]:7")}), "[2001:db8::5]:7"},
      {"the later MAPPED wins", message({mapped("192.0.2.9:1"), mapped("192.0.2.10:2")}),
       "192.0.2.10:2"},
      {"a malformed MAPPED then a valid one",
       message({{kMappedAddress, unhex("0003 0001")}, mapped("192.0.2.10:2")}), "192.0.2.10:2"},
      {"an unknown attribute with padding is skipped",
       message({software(), {0x7777, Bytes{1}}, xor_mapped("203.0.113.5:3")}), "203.0.113.5:3"},
      {"a longer IPv4 value is accepted",
       message({{kXorMappedAddress, unhex("0001f523 ea12d547 ffffffff")}}), "203.0.113.5:54321"},
      {"bytes after the stated length are ignored", trailing, "198.51.100.7:4000"},
      {"fewer than 4 bytes left end the walk", stray, "198.51.100.9:9"},
      {"padding past the stated length ends the walk",
       message({mapped("192.0.2.9:1"), {0x8022, Bytes(5, 'x')}}, with_length(21)), "192.0.2.9:1"},
  };
  for (const auto& c : cases) {
    const auto got = parse_response(c.datagram);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->mapped, addr(c.mapped)) << c.name;
    EXPECT_EQ(got->txid, kTx) << c.name;
  }
}

TEST(StunParse, RefusedResponses) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Bytes good = message({xor_mapped("203.0.113.5:2")});
  Bytes short_length = message({}, with_length(3));
  short_length.insert(short_length.end(), {0x00, 0x01, 0x00});
  const Case cases[] = {
      {"empty", {}},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19)},
      {"header only", message({})},
      {"Binding request", message({xor_mapped("203.0.113.5:2")}, with_type(0x00, 0x01))},
      {"Binding error response", message({xor_mapped("203.0.113.5:2")}, with_type(0x01, 0x11))},
      {"no magic cookie (RFC 3489)",
       message({mapped("192.0.2.9:1")}, with_cookie({0x00, 0x00, 0x00, 0x00}))},
      {"length beyond the datagram", message({xor_mapped("203.0.113.5:2")}, with_length(16))},
      {"length below 4", short_length},
      {"attribute value past the stated length",
       message({xor_mapped("203.0.113.5:2")}, with_length(8))},
      {"second attribute overruns after a valid MAPPED",
       message({mapped("192.0.2.9:1"), {0x8022, Bytes(4, 'x'), 40}})},
      {"XOR value shorter than 4", message({{kXorMappedAddress, unhex("0001f5")}})},
      {"XOR IPv4 value of 7", message({{kXorMappedAddress, unhex("0001f523 ea12d5")}})},
      {"XOR IPv6 value of 19", message({{kXorMappedAddress, Bytes{0, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7,
                                                                  8, 9, 10, 11, 12, 13, 14, 15}}})},
      {"XOR family 3", message({{kXorMappedAddress, unhex("0003f523 ea12d547")}})},
      {"malformed XOR despite a valid MAPPED before",
       message({mapped("192.0.2.9:1"), {kXorMappedAddress, unhex("0000f523 ea12d547")}})},
      {"a malformed MAPPED clears the earlier one",
       message({mapped("192.0.2.9:1"), {kMappedAddress, unhex("0001 0001 0a")}})},
      {"no address attribute", message({software()})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_response(c.datagram)) << c.name;
}

TEST(StunPick, DrawsADistinctShuffleOfTheList) {
  const auto& all = builtin_servers();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& s) { return s.port == 3478; }), 5);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& s) { return s.port == 19302; }), 3);

  for (int round = 0; round < 50; ++round) {
    const auto three = pick(3);
    ASSERT_EQ(three.size(), 3u);
    std::set<std::string> hosts;
    for (const auto& s : three) {
      hosts.insert(s.host);
      EXPECT_NE(std::find(all.begin(), all.end(), s), all.end());
    }
    EXPECT_EQ(hosts.size(), 3u);
  }
  auto twenty = pick(20);
  ASSERT_EQ(twenty.size(), 8u);
  EXPECT_TRUE(std::is_permutation(twenty.begin(), twenty.end(), all.begin(), all.end()));
  EXPECT_TRUE(pick(0).empty());

  // From the last position down: 255 % 8, 255 % 7, ..., 255 % 2 = 7 3 3 0 3 0 1.
  std::vector<Server> numbered;
  for (std::uint16_t i = 0; i < 8; ++i) numbered.push_back({"s", i});
  const auto shuffled = pick(numbered, 8, [] { return std::uint64_t{255}; });
  std::vector<std::uint16_t> order;
  for (const auto& s : shuffled) order.push_back(s.port);
  EXPECT_EQ(order, (std::vector<std::uint16_t>{2, 1, 4, 5, 0, 6, 3, 7}));
}

// ---------------------------------------------------------------------------------
// The STUN task, against a fake network task and fake STUN servers on loopback.

using Udp = asio::ip::udp;

// Answers each Binding request with SOFTWARE and the XOR-MAPPED-ADDRESS of its
// source, and keeps what it was sent.
struct FakeServer {
  std::shared_ptr<Udp::socket> socket;
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Bytes>> requests = std::make_shared<std::vector<Bytes>>();

  std::size_t count() const {
    std::lock_guard lk(*m);
    return requests->size();
  }
  std::uint16_t port() const { return socket->local_endpoint().port(); }

  static Task<void> serve(std::shared_ptr<Udp::socket> s, std::shared_ptr<std::mutex> m,
                          std::shared_ptr<std::vector<Bytes>> log) {
    std::array<std::uint8_t, 1500> buf;
    for (;;) {
      Udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await s->async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const Bytes got(buf.begin(), buf.begin() + n);
      {
        std::lock_guard lk(*m);
        log->push_back(got);
      }
      if (got.size() != kHeaderSize || got[0] != 0x00 || got[1] != 0x01) continue;
      TxId tx;
      std::copy_n(got.begin() + 8, 12, tx.begin());
      const SocketAddr source = udp::from_wire(udp::from_endpoint(from));
      const Bytes answer =
          message({software(), {kXorMappedAddress, address_value(source, true, tx)}}, {}, tx);
      std::error_code send_ec;
      s->send_to(asio::buffer(answer), from, 0, send_ec);
    }
  }
};

FakeServer start_server(Runtime& rt) {
  FakeServer f;
  f.socket = std::make_shared<Udp::socket>(rt.executor(),
                                           Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  rt.spawn(FakeServer::serve(f.socket, f.m, f.requests));
  return f;
}

struct FakeClient {
  bool allowed = true;
  std::uint64_t next_probe = 0;
  std::uint64_t probe_every = 600'000'000;
  std::vector<std::uint64_t> queries;  // engine times of the STUN task's questions
  std::vector<std::vector<SocketAddr>> probes;
  std::shared_ptr<Udp::socket> socket;  // for sending requests, when set
  std::map<TxId, SocketAddr> pending;
  std::vector<std::pair<SocketAddr, SocketAddr>> answers;  // (server, mapped)
  std::uint8_t next_tx = 0;

  bool stun_allowed() {
    queries.push_back(now_us());
    return allowed;
  }
  std::uint64_t next_stun_probe() const { return next_probe; }
  void stun_probe(std::uint64_t now, std::vector<SocketAddr> servers) {
    next_probe = now + probe_every;
    for (const auto& s : servers) {
      TxId tx{};
      tx[11] = ++next_tx;
      pending[tx] = s;
      std::error_code ec;
      if (socket) socket->send_to(asio::buffer(request(tx)), udp::to_endpoint<Udp>(s), 0, ec);
    }
    probes.push_back(std::move(servers));
  }
  void handle(const SocketAddr& source, ByteView datagram) {
    const auto b = parse_response(datagram);
    if (!b) return;
    const auto it = pending.find(b->txid);
    if (it == pending.end() || it->second != source) return;
    answers.emplace_back(source, b->mapped);
    pending.erase(it);
  }
};

using Jobs = runtime::Receiver<udp::Job<FakeClient>>;

// The network task's part in this: runs jobs and hands received datagrams to the
// client, one at a time; stops (dropping queued jobs) after `limit` jobs.
// The first `drop` jobs are destroyed unrun, as a network task that lost them would.
Task<void> fake_net_task(Jobs jobs, runtime::Receiver<udp::Datagram> datagrams,
                         runtime::Notify wake, std::shared_ptr<FakeClient> client, int limit,
                         int drop) {
  for (int ran = 0; ran != limit;) {
    if (auto job = jobs.try_recv()) {
      if (drop > 0) {
        --drop;
        continue;
      }
      (*job)(*client, now_us());
      ++ran;
      continue;
    }
    if (auto d = datagrams.try_recv()) {
      client->handle(d->source, d->bytes);
      continue;
    }
    if (jobs.closed()) break;
    co_await wake.wait();
  }
}

Task<void> watch(Task<void> task, std::shared_ptr<std::atomic<bool>> ended) {
  co_await std::move(task);
  *ended = true;
}

struct TaskFixture {
  Runtime rt;
  runtime::Notify net_wake{rt.executor()};
  runtime::Notify stun_wake{rt.executor()};
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  udp::Poster<FakeClient> poster;
  std::optional<Jobs> jobs;
  std::shared_ptr<std::atomic<bool>> stun_ended = std::make_shared<std::atomic<bool>>(false);

  TaskFixture() {
    auto [p, r] = udp::make_job_channel<FakeClient>(net_wake);
    poster = std::move(p);
    jobs.emplace(std::move(r));
  }
  // Starts the fake network task, with a receive task on the client's socket.
  void start_net(int limit = -1, int drop = 0) {
    auto [tx, rx] = runtime::make_bounded<udp::Datagram>(net_wake, udp::kDatagramQueue);
    if (client->socket) rt.spawn(udp::recv_loop(client->socket, 0, tx));
    rt.spawn(fake_net_task(std::move(*jobs), std::move(rx), net_wake, client, limit, drop));
  }
  void start_stun(TaskConfig config) {
    rt.spawn(watch(stun_task(poster, stun_wake, std::move(config)), stun_ended));
  }
  template <class F>
  auto on_client(F f) {
    return *udp::call_blocking(
        poster, [f = std::move(f)](FakeClient& c, std::uint64_t now) { return f(c, now); });
  }
  std::size_t queries() {
    return on_client([](FakeClient& c, std::uint64_t) { return c.queries.size(); });
  }
  std::size_t probes() {
    return on_client([](FakeClient& c, std::uint64_t) { return c.probes.size(); });
  }
};

TEST(StunTask, ProbesLoopbackServersAndLearnsTheMappedAddress) {
  TaskFixture f;
  const FakeServer one = start_server(f.rt);
  const FakeServer two = start_server(f.rt);
  f.client->socket = std::make_shared<Udp::socket>(
      f.rt.executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const SocketAddr own = udp::from_endpoint(f.client->socket->local_endpoint());
  f.start_net();
  TaskConfig config;
  config.servers = {{"127.0.0.1", one.port()}, {"127.0.0.1", two.port()}};
  f.start_stun(config);

  ASSERT_TRUE(eventually([&] {
    return f.on_client([](FakeClient& c, std::uint64_t) { return c.answers.size(); }) == 2;
  }));
  const auto [probes, answers] =
      f.on_client([](FakeClient& c, std::uint64_t) { return std::pair(c.probes, c.answers); });
  ASSERT_EQ(probes.size(), 1u);
  const std::vector want{SocketAddr::v4({127, 0, 0, 1}, one.port()),
                         SocketAddr::v4({127, 0, 0, 1}, two.port())};
  EXPECT_TRUE(std::is_permutation(probes[0].begin(), probes[0].end(), want.begin(), want.end()));
  for (const auto& [server, seen] : answers) EXPECT_EQ(seen, own);
  for (const FakeServer* s : {&one, &two}) {
    std::lock_guard lk(*s->m);
    ASSERT_EQ(s->requests->size(), 1u);
    EXPECT_EQ(Bytes(s->requests->at(0).begin(), s->requests->at(0).begin() + 8),
              unhex("00010000 2112a442"));
  }

  // The client scheduled the next probe 10 minutes ahead: the task now waits, until
  // the network task wakes it because a probe became due at once.
  ASSERT_TRUE(eventually([&] { return f.queries() == 2; }));
  f.on_client([](FakeClient& c, std::uint64_t) { return c.next_probe = 0; });
  f.stun_wake.raise();
  ASSERT_TRUE(eventually([&] { return one.count() == 2 && two.count() == 2; }));
  EXPECT_EQ(f.probes(), 2u);
}

TEST(StunTask, WaitsForTheDelayAtMostMaxWaitAndAWakeCutsItShort) {
  struct Case {
    const char* name;
    bool allowed;
    std::uint64_t next_probe;  // from the start of the test
  };
  const Case cases[] = {
      {"not allowed", false, 0},
      {"probe ten hours ahead", true, 36'000'000'000},
      {"probe at the end of time", true, ~std::uint64_t{0}},
  };
  for (const auto& c : cases) {
    TaskFixture f;
    f.client->allowed = c.allowed;
    f.client->next_probe =
        c.next_probe == ~std::uint64_t{0} ? c.next_probe : now_us() + c.next_probe;
    f.start_net();
    TaskConfig config;
    config.servers = {};
    config.max_wait = 150ms;
    f.start_stun(config);
    ASSERT_TRUE(eventually([&] { return f.queries() >= 3; })) << c.name;
    const auto times = f.on_client([](FakeClient& cl, std::uint64_t) { return cl.queries; });
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 149'000u) << c.name;
    }
    EXPECT_EQ(f.probes(), 0u) << c.name;
  }

  // With the full hour to wait, only the wake brings the next question.
  TaskFixture f;
  f.client->allowed = false;
  f.start_net();
  TaskConfig config;
  config.servers = {};
  f.start_stun(config);
  ASSERT_TRUE(eventually([&] { return f.queries() == 1; }));
  f.stun_wake.raise();
  ASSERT_TRUE(eventually([&] { return f.queries() == 2; }));
}

// A lookup that never finishes until the test lets it go.
struct StuckLookup {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  Lookup lookup() const {
    return [g = gate](const std::string& host, std::uint16_t port) -> std::vector<SocketAddr> {
      if (host == "stuck.example") {
        std::unique_lock lk(g->m);
        g->cv.wait(lk, [&] { return g->open; });
        return {addr("192.0.2.66:3478")};
      }
      if (host == "v6only.example") return {addr("[2001:db8::1]:3478")};
      SocketAddr v4 = addr("192.0.2.1:0");
      v4.port = port;
      SocketAddr mapped = addr("[::ffff:192.0.2.2]:0");
      mapped.port = port;
      return {v4, mapped, addr("[2001:db8::2]:3478")};
    };
  }
  ~StuckLookup() {
    {
      std::lock_guard lk(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();
  }
};

TEST(StunTask, AStuckNameIsSkippedAndTheProbeGoesAheadWithIPv4Only) {
  StuckLookup stuck;
  TaskFixture f;
  f.start_net();
  TaskConfig config;
  config.servers = {{"stuck.example", 3478}, {"v6only.example", 3478}, {"ok.example", 19302}};
  config.lookup = stuck.lookup();
  config.lookup_limit = 100ms;
  const auto started = now_us();
  f.start_stun(config);
  ASSERT_TRUE(eventually([&] { return f.probes() == 1; }));
  const auto [when, probe] = f.on_client([](FakeClient& c, std::uint64_t) {
    return std::pair(c.next_probe - c.probe_every, c.probes[0]);
  });
  EXPECT_EQ(probe, (std::vector{addr("192.0.2.1:19302"), addr("192.0.2.2:19302")}));
  EXPECT_GE(when - started, 99'000u);  // it did wait for the stuck name, up to its limit
}

TEST(StunTask, ProbesEvenWhenNothingResolves) {
  TaskFixture f;
  f.start_net();
  TaskConfig config;
  config.servers = {{"v6only.example", 1}};
  config.lookup = StuckLookup{}.lookup();
  f.start_stun(config);
  ASSERT_TRUE(eventually([&] { return f.probes() == 1; }));
  EXPECT_TRUE(f.on_client([](FakeClient& c, std::uint64_t) { return c.probes[0].empty(); }));
}

TEST(StunTask, EndsOnceTheNetworkTaskHasEnded) {
  {
    // The network task stops after the query and the probe, dropping the next
    // query: the task waits that out, and its next post fails.
    TaskFixture f;
    f.start_net(2);
    TaskConfig config;
    config.servers = {};
    config.max_wait = 50ms;
    f.start_stun(config);
    ASSERT_TRUE(eventually([&] { return f.stun_ended->load(); }));
  }
  {
    // The query is queued, then the network task ends without running it: the
    // task waits, and its next post fails.
    TaskFixture f;
    TaskConfig config;
    config.servers = {};
    config.max_wait = 50ms;
    f.start_stun(config);
    ASSERT_TRUE(eventually([&] { return f.jobs->size() == 1; }));
    f.start_net(0);
    ASSERT_TRUE(eventually([&] { return f.stun_ended->load(); }));
  }
}

TEST(StunTask, ADroppedQueryIsWaitedOutAndTheTaskGoesOn) {
  TaskFixture f;
  f.start_net(-1, 1);
  TaskConfig config;
  config.servers = {};
  config.max_wait = 100ms;
  f.start_stun(config);
  ASSERT_TRUE(eventually([&] { return f.probes() == 1; }));
  EXPECT_FALSE(f.stun_ended->load());
}

TEST(StunTask, SystemLookupTakesNumericAddressesWithoutTheNetwork) {
  EXPECT_EQ(system_lookup("127.0.0.1", 3478), std::vector{addr("127.0.0.1:3478")});
  Runtime rt;
  auto found = rt.block_on(resolve_v4({"127.0.0.1", 19302}, 700ms, system_lookup));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector{addr("127.0.0.1:19302")});
}

}  // namespace
}  // namespace wxr::stun
