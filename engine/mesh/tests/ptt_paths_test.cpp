// Push-to-talk between two offline states whose real mesh nodes are linked over
// loopback TCP: a packet leaves by the mesh and by one posted job for the other
// members' connections, comes back through the mesh event handler, and the
// session's locks survive many threads at once.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "mesh/offline.h"
#include "mesh/offline_methods.h"
#include "mesh/ptt_methods.h"
#include "mesh/tests/node_fixture.h"
#include "transport/conn.h"

namespace wxr::mesh {
namespace {

using namespace std::chrono_literals;
using api::Json;
using testing::eventually;

const ByteArray<32> kA{0xA1}, kB{0xB2};
const Id16 kConv{0x16, 0x02};
const ByteArray<32> kSecret{0x42};

// One member's engine: fixed keys for the group {A, B}, queued events, and
// connection datagrams recorded and, once linked, handed to the other side's session
// as its pump would (on the runtime, with this side as the connection's peer).
class PathHost final : public OfflineHost {
 public:
  PathHost(runtime::Executor ex, const ByteArray<32>& own) : ex_(std::move(ex)), own_(own) {}

  ClientKeys read_keys() override {
    ClientKeys k;
    k.own_id = own_;
    k.groups.emplace_back(kConv, OfflineGroup{1, Secret<32>(kSecret), kA, {kA, kB}});
    return k;
  }
  bool ip_protect() override { return false; }
  std::vector<ScopeEntry> event_room_scopes() override { return {}; }
  void dial_nearby(const ByteArray<32>&, const SocketAddr&) override {}
  Id16 direct_conv(const ByteArray<32>&, const ByteArray<32>&) const override { return {}; }
  runtime::Executor executor() const override { return ex_; }
  std::uint16_t engine_port() const override { return 40'000; }

  void post_datagrams(std::vector<ByteArray<32>> targets, Bytes datagram) override {
    {
      std::lock_guard lk(m);
      ++posts;
      if (posted.size() < 64) posted.emplace_back(targets, datagram);
    }
    auto state = peer_state.lock();
    auto host = peer_host.lock();
    if (!state || !host) return;
    asio::post(ex_, [ref = OfflineRef{state, host}, d = std::move(datagram), from = own_] {
      ref.on_ptt(ByteView(d).subspan(1), &from);
    });
  }
  void emit(const Json& event) override {
    std::lock_guard lk(m);
    events.push_back(event);
  }

  std::vector<Json> of(const std::string& type) {
    std::lock_guard lk(m);
    std::vector<Json> out;
    for (const Json& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }

  std::mutex m;
  std::vector<Json> events;
  std::vector<std::pair<std::vector<ByteArray<32>>, Bytes>> posted;
  std::uint64_t posts = 0;
  std::weak_ptr<Offline> peer_state;
  std::weak_ptr<OfflineHost> peer_host;

 private:
  runtime::Executor ex_;
  ByteArray<32> own_;
};

struct Side {
  std::shared_ptr<Offline> state = std::make_shared<Offline>();
  std::shared_ptr<PathHost> host;
  std::optional<MeshNode> node;

  Side(runtime::Runtime& rt, const ByteArray<32>& own)
      : host(std::make_shared<PathHost>(rt.executor(), own)) {
    node = std::move(rt.block_on(MeshNode::start(0, RouterConfig{}, mesh_event_handler(ref())))
                         .value()
                         .value());
    std::lock_guard lk(state->mesh.m);
    state->mesh.value = node;
  }
  ~Side() { node->stop(); }
  OfflineRef ref() const { return {state, host}; }
  Json call(std::string_view method, const Json& params = Json::object()) const {
    auto r = offline_dispatch(ref(), method, params);
    return r ? *r : Json("error: " + r.error().shown());
  }
};

struct Pair {
  runtime::Runtime rt;
  Side a{rt, kA}, b{rt, kB};
  bool linked = false;
  Pair() {
    linked = testing::connect(rt, *b.node, testing::loop4(a.node->port())).has_value() &&
             eventually([&] { return a.node->links().size() == 1; });
  }
  // Sessions go before the runtime that owns their sockets; jobs already posted run
  // first.
  ~Pair() {
    link_internet(false);
    (void)a.call("ptt.leave");
    (void)b.call("ptt.leave");
    (void)rt.block_on([]() -> runtime::Task<int> { co_return 0; }());
  }
  // Connection datagrams from each side reach the other's session.
  void link_internet(bool on = true) {
    if (!on) {
      a.host->peer_state.reset();
      b.host->peer_state.reset();
      return;
    }
    a.host->peer_state = b.state;
    a.host->peer_host = b.host;
    b.host->peer_state = a.state;
    b.host->peer_host = a.host;
  }
};

const Json kJoin = {{"conv", hex_lower(kConv)}};

// A loopback socket standing in for one page.
struct FakePage {
  asio::io_context io;
  asio::ip::udp::socket s{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  FakePage() { s.non_blocking(true); }
  void send(std::uint16_t port, ByteView d) {
    std::error_code ec;
    s.send_to(asio::buffer(d.data(), d.size()),
              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), 0, ec);
  }
  // Drains the socket; the number of datagrams read.
  std::size_t drain() {
    std::array<std::uint8_t, 2'048> buf{};
    std::size_t n = 0;
    std::error_code ec;
    while (s.receive(asio::buffer(buf), 0, ec), !ec) ++n;
    return n;
  }
};

Bytes audio(std::uint64_t time, std::size_t payload) {
  Bytes d(8 + payload, 0x5a);
  for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(time >> (56 - 8 * i));
  return d;
}

TEST(PttPaths, PressReachesTheOtherSessionOverTheMeshAndPostsOneJobForConnections) {
  Pair p;
  ASSERT_TRUE(p.linked);
  const Json joined = p.a.call("ptt.join", kJoin);
  ASSERT_TRUE(joined.contains("port"));
  ASSERT_TRUE(p.b.call("ptt.join", kJoin).contains("port"));

  // A, the admin, takes the floor: B hears it over the mesh alone.
  EXPECT_EQ(p.a.call("ptt.press"), Json({{"ok", true}, {"prio", 2}}));
  ASSERT_TRUE(eventually([&] { return !p.b.host->of("ptt.floor").empty(); }));
  const Json taken = p.b.host->of("ptt.floor").front();
  EXPECT_EQ(taken["state"], "taken");
  EXPECT_EQ(taken["holder"], hex_lower(kA));
  EXPECT_EQ(taken["prio"], 2);
  EXPECT_EQ(taken["mine"], false);
  {
    // The same claim went as one job for B's connection only, behind the byte "P".
    std::lock_guard lk(p.a.host->m);
    ASSERT_EQ(p.a.host->posted.size(), 1u);
    EXPECT_EQ(p.a.host->posted[0].first, std::vector<ByteArray<32>>{kB});
    EXPECT_EQ(p.a.host->posted[0].second.front(), kPttDatagram);
  }
  const Json busy = p.b.call("ptt.press");
  EXPECT_EQ(busy, Json({{"ok", false}, {"holder", hex_lower(kA)}}));

  // The other way: A lets go, B takes the floor and A hears it.
  EXPECT_EQ(p.a.call("ptt.release"), Json::object());
  ASSERT_TRUE(eventually([&] { return p.b.host->of("ptt.floor").size() == 2; }));
  EXPECT_EQ(p.b.host->of("ptt.floor").back()["state"], "free");
  EXPECT_EQ(p.b.call("ptt.press"), Json({{"ok", true}, {"prio", 1}}));
  ASSERT_TRUE(eventually([&] {
    const auto f = p.a.host->of("ptt.floor");
    return !f.empty() && f.back()["state"] == "taken" && f.back()["holder"] == hex_lower(kB);
  }));

  // The largest payload both paths carry fills a connection datagram exactly.
  EXPECT_EQ(p.b.call("ptt.release"), Json::object());
  EXPECT_EQ(p.a.call("ptt.press")["ok"], true);
  FakePage page;
  const auto port = joined["port"].get<std::uint16_t>();
  for (const std::size_t payload : {std::size_t{1'089}, std::size_t{1'090}}) {
    const std::uint64_t before = [&] {
      std::lock_guard lk(p.a.host->m);
      return p.a.host->posts;
    }();
    page.send(port, audio(now_ms(), payload));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(p.a.host->m);
      return p.a.host->posts == before + 1;
    }));
    std::lock_guard lk(p.a.host->m);
    EXPECT_EQ(p.a.host->posted.back().second.size(), conn::kMaxDatagram + payload - 1'089);
  }
}

// Events the router drains inside ptt_send would re-enter the session under its
// own lock; sending a real-time payload queues none.
TEST(PttPaths, RouterSendQueuesNoEvent) {
  Router r(RouterConfig{});
  r.link_up(1);
  r.link_up(2);
  while (!r.events().empty()) r.events().pop_front();
  r.send_rt(Bytes(100, 7));
  EXPECT_TRUE(r.events().empty());
  EXPECT_FALSE(r.outbox().empty());
}

// Presses, releases, audio both ways, key refreshes, joins and state reads from
// several threads while the mesh and the connection path deliver; the listener only
// queues. Everything must end, and each side must have heard the other.
TEST(PttLocks, ManyThreadsEndWithoutDeadlock) {
  Pair p;
  ASSERT_TRUE(p.linked);
  p.link_internet();
  std::atomic<std::uint16_t> port_a{0}, port_b{0};
  const auto join = [](const Side& s, std::atomic<std::uint16_t>& port) {
    const Json r = s.call("ptt.join", kJoin);
    if (r.contains("port")) port = r["port"].get<std::uint16_t>();
  };
  join(p.a, port_a);
  join(p.b, port_b);

  const auto until = std::chrono::steady_clock::now() + 10s;
  const auto running = [&] { return std::chrono::steady_clock::now() < until; };
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  const auto spawn = [&](auto body) {
    threads.emplace_back([&, body] {
      while (running()) body();
      ended.fetch_add(1);
    });
  };
  for (const Side* s : {&p.a, &p.b}) {
    spawn([s] {
      (void)s->call("ptt.press");
      std::this_thread::sleep_for(3ms);
      (void)s->call("ptt.release");
      std::this_thread::sleep_for(4ms);  // a free floor for the other side now and then
    });
  }
  auto page_a = std::make_shared<FakePage>();
  auto page_b = std::make_shared<FakePage>();
  spawn([&, page_a] {
    page_a->send(port_a.load(), audio(now_ms(), 160));
    (void)page_a->drain();
    std::this_thread::sleep_for(1ms);
  });
  spawn([&, page_b] {
    page_b->send(port_b.load(), audio(now_ms(), 640));
    (void)page_b->drain();
    std::this_thread::sleep_for(1ms);
  });
  spawn([&] {
    (void)p.a.call("offline.refresh");
    (void)p.b.call("offline.refresh");
    (void)p.a.call("ptt.state");
  });
  spawn([&] {
    std::this_thread::sleep_for(40ms);
    join(p.a, port_a);
  });

  const bool done = eventually([&] { return ended.load() == static_cast<int>(threads.size()); },
                               10s + 120s);
  if (!done) {
    std::fprintf(stderr, "push-to-talk threads still blocked: a deadlock\n");
    std::abort();
  }
  for (std::thread& t : threads) t.join();
  const auto heard = [](PathHost& h, const ByteArray<32>& other) {
    for (const Json& e : h.of("ptt.floor"))
      if (e["state"] == "taken" && e["holder"] == hex_lower(other)) return true;
    return false;
  };
  // A loaded machine may starve one side's turns during the soak; afterwards each
  // side must still hear the other take a free floor.
  const auto hears = [&](const Side& talker, PathHost& listener, const ByteArray<32>& who) {
    return heard(listener, who) || eventually([&] {
             (void)talker.call("ptt.press");
             return heard(listener, who);
           }, 30s);
  };
  (void)p.a.call("ptt.release");
  (void)p.b.call("ptt.release");
  EXPECT_TRUE(hears(p.a, *p.b.host, kA));
  (void)p.a.call("ptt.release");
  EXPECT_TRUE(hears(p.b, *p.a.host, kB));
  EXPECT_EQ(p.a.call("ptt.state")["joined"], true);
  EXPECT_EQ(p.b.call("ptt.state")["joined"], true);
}

}  // namespace
}  // namespace wxr::mesh
