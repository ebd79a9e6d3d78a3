// The swarm network task's costs, on its state without sockets: the busy time a
// publisher and a viewer spend per second of an hd broadcast (all four layers) with
// 8 neighbours, and the upload rate the token bucket lets through over 10 s against
// share x upload, with a client that acknowledges at once. And the relay tree over
// seven real engines on loopback (a host at 3,000 kbps, six viewers at 10,000):
// join latency ("live.edge.join" to "welcomed", p50 and p99) and repair time (a
// relaying viewer's engine dropped to its last orphan welcomed), next to the
// simulated tree's virtual join times. And on seven engines again, segment latency
// through the swarm: a feeder writes one-second segments of four layers into the
// host's loopback port; three viewers are the host's neighbours (depth 1, the anchor
// of the same run) and three reach it only through those (depth 2). "Arrival" is a
// segment's last layer verified at the viewer, read from "verified" in
// "live.swarm.stats"; "play" is its base layer whole at the viewer's front-end
// socket, which waits out the 4 s play delay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <thread>

#include "api/testing/engine_peers.h"
#include "bench_engine.h"
#include "calls/swarm.h"
#include "calls/swarmnet.h"
#include "calls/swarmwire.h"
#include "calls/testing/edgesim.h"
#include "calls/testing/media_fakes.h"

namespace {

using namespace wxr;
using namespace wxr::calls;

PeerId pid(std::uint8_t n) {
  PeerId p;
  p.fill(n);
  return p;
}

swarmnet::Params params(bool publisher, double upload) {
  swarmnet::Params p;
  p.meeting_id = "bench";
  const Secret<32> seed(ByteArray<32>{7});
  p.host_key = util::Identity::from_seed(seed.view()).public_key();
  p.upload_kbps = upload;
  p.download_kbps = 10'000;
  p.desktop = true;
  if (publisher) {
    p.call_seed = seed.clone();
    p.base_key = Bytes(32, 1);
    p.generation = 1;
  }
  return p;
}

Bytes chunk_of(std::uint32_t seq, std::uint8_t layer, std::size_t len) {
  Bytes b{static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), layer, 1};
  b.resize(6 + len, static_cast<std::uint8_t>(seq));
  return b;
}

// Records what is sent; every peer connected, nothing unacknowledged.
struct LineRate final : MediaClient {
  std::uint64_t bytes = 0;
  std::vector<Bytes>* sink = nullptr;  // what goes to peer 2

  bool meet_media_send(const PeerId&, ByteView) override { return true; }
  bool media_send(const PeerId&, ByteView) override { return true; }
  bool meet_send(const PeerId& to, ByteView b, bool) override {
    bytes += b.size();
    if (sink && to[0] == 2) sink->emplace_back(b.begin(), b.end());
    return true;
  }
  std::optional<std::uint64_t> meet_unacked(const PeerId&) override { return 0; }
};

// One simulated second per iteration: the publisher is fed the four layers of one
// seq, serves wants of 8 viewers, ticks 50 times and flushes; viewer 0 of the 8 is
// a real state taking the publisher's frames for it. busyNs per second is the
// states' own busy time (their step time as SwarmNet adds it).
void BM_BusyPerSecondHd8(benchmark::State& state) {
  swarmnet::State pub(params(true, 50'000), nullptr);
  swarmnet::State view(params(false, 10'000), nullptr);
  std::vector<swarmnet::Outgoing> out, to_view, to_pub;
  (void)pub.rekey(1, Bytes(32, 1), 0, out);
  std::vector<swarmnet::State::Add> nbrs;
  for (std::uint8_t n = 2; n < 10; ++n) nbrs.push_back({pid(n), 20, true, false});
  (void)pub.set_peers_inner(nbrs, {}, to_view);
  (void)view.set_peers_inner({{pid(1), 20, true, true}}, {}, to_pub);
  const SocketAddr front = SocketAddr::v4({127, 0, 0, 1}, 5000);
  std::uint64_t now = 0;
  std::uint32_t seq = 1;
  std::uint64_t pub_ns = 0, view_ns = 0;
  std::vector<Bytes> sent;
  LineRate client;
  client.sink = &sent;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint8_t l = 0; l < 4; ++l) {
      (void)pub.on_loopback(now, front, chunk_of(seq, l, swarm::layer_bytes(l)), to_view);
    }
    pub_ns += (std::chrono::steady_clock::now() - t0).count();
    for (int t = 0; t < 50; ++t, now += swarmnet::kTickMs) {
      std::vector<Bytes> chunks;
      t0 = std::chrono::steady_clock::now();
      pub.tick(now, out, chunks);
      sent.clear();
      pub.flush_uploads(now, client);
      for (const auto& o : to_pub) pub.on_frame(now, pid(2), o.bytes, to_view);
      pub_ns += (std::chrono::steady_clock::now() - t0).count();
      to_pub.clear();
      t0 = std::chrono::steady_clock::now();
      for (const auto& o : to_view) {
        if (o.peer == pid(2)) view.on_frame(now, pid(1), o.bytes, to_pub);
      }
      for (const Bytes& b : sent) view.on_frame(now, pid(1), b, to_pub);
      view.tick(now, to_pub, chunks);
      view_ns += (std::chrono::steady_clock::now() - t0).count();
      to_view.clear();
      out.clear();
    }
    ++seq;
  }
  const double secs = static_cast<double>(state.iterations());
  state.counters["publisher_busyNs_per_s"] = static_cast<double>(pub_ns) / secs;
  state.counters["viewer_busyNs_per_s"] = static_cast<double>(view_ns) / secs;
  state.counters["viewer_deliveredLayers"] =
      static_cast<double>(view.counters().delivered_layers);
}
BENCHMARK(BM_BusyPerSecondHd8)->Iterations(30)->Unit(benchmark::kMillisecond);

// 10 s of flushing every 20 ms while 8 neighbours keep asking for every layer: bytes
// sent per ms against share x upload (desktop: 0.8).
void BM_BucketRate(benchmark::State& state) {
  const double upload = static_cast<double>(state.range(0));
  double achieved = 0;
  for (auto _ : state) {
    swarmnet::State pub(params(true, upload), nullptr);
    std::vector<swarmnet::Outgoing> out;
    (void)pub.rekey(1, Bytes(32, 1), 0, out);
    std::vector<swarmnet::State::Add> nbrs;
    for (std::uint8_t n = 2; n < 10; ++n) nbrs.push_back({pid(n), 20, true, false});
    (void)pub.set_peers_inner(nbrs, {}, out);
    const SocketAddr front = SocketAddr::v4({127, 0, 0, 1}, 5000);
    LineRate client;
    for (std::uint64_t now = 0; now <= 10'000; now += swarmnet::kTickMs) {
      const auto seq = static_cast<std::uint32_t>(now / 1'000 + 1);
      if (now % 1'000 == 0) {
        for (std::uint8_t l = 0; l < 4; ++l) {
          (void)pub.on_loopback(now, front, chunk_of(seq, l, swarm::layer_bytes(l)), out);
        }
      }
      // Wants keep coming, so that the queue (not the demand) is what limits.
      std::vector<Bytes> chunks;
      pub.tick(now, out, chunks);
      if (now % 100 == 0) {
        for (std::uint8_t n = 2; n < 10; ++n) {
          for (std::uint8_t l = 0; l < 4; ++l) {
            pub.on_frame(now, pid(n),
                         swarmwire::Frame{swarmwire::Want{seq, l}}.encode(), out);
          }
        }
      }
      pub.flush_uploads(now, client);
      out.clear();
    }
    // The bucket starts full, so the first 98,304 bytes come free.
    achieved = (static_cast<double>(client.bytes) - swarmnet::kMinBucket) / 10'000 /
               (upload * 0.8 * 0.125);
  }
  state.counters["achieved_over_target"] = achieved;
}
BENCHMARK(BM_BucketRate)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_EngineTreeJoinAndRepair(benchmark::State& state) {
  using namespace std::chrono_literals;
  if (!wxr::bench::private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  namespace at = api::testing;
  const Bytes seed(32, 0x77);
  const util::Identity signer = util::Identity::from_seed(seed);
  const std::string root = util::hex(signer.public_key());
  const auto card = calls::testing::signed_card(signer, "live-1", 1);
  std::vector<double> join_ms;
  double repair_ms = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<at::Peer>> p;
    for (int i = 0; i < 7; ++i) {
      p.push_back(std::make_unique<at::Peer>());
      if (!p.back()->start().empty()) return state.SkipWithError("engine");
    }
    std::uint8_t secret = 1;
    for (std::size_t i = 0; i < p.size(); ++i) {
      for (std::size_t j = i + 1; j < p.size(); ++j) {
        if (!at::connect(*p[i], *p[j], secret++)) return state.SkipWithError("connect");
      }
    }
    at::Peer& h = *p[0];
    h.ask("live.edge.open",
          {{"meetingId", "live-1"}, {"inviteHostSigPub", root}, {"uploadKbps", 3000}, {"core", true}});
    api::Json keys = api::Json::array();
    keys.push_back({{"e", 1}, {"k", api::Json::array({api::Json::array({0, std::string(32, 'a')})})}});
    h.ask("live.edge.source", api::Json{{"card", {{"c", card.c}, {"s", card.s}}}, {"keys", keys}});
    const auto welcomed = [](at::Peer& v, std::chrono::milliseconds limit) {
      return v.log->wait(
          [](const api::Json& e) { return e["type"] == "edge" && e["event"] == "welcomed"; },
          limit);
    };
    for (std::size_t i = 1; i < p.size(); ++i) {
      p[i]->ask("live.edge.open", {{"meetingId", "live-1"},
                                   {"inviteHostSigPub", root},
                                   {"inviteHostId", h.hex},
                                   {"uploadKbps", 10000},
                                   {"silentMs", 60000}});
      const auto t0 = std::chrono::steady_clock::now();
      p[i]->ask("live.edge.join", {{"entries", {h.hex}}});
      if (welcomed(*p[i], 30s).is_null()) return state.SkipWithError("not welcomed");
      join_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::this_thread::sleep_for(1s);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < p.size(); ++i) index[p[i]->hex] = i;
    std::map<std::size_t, std::vector<std::size_t>> kids;
    for (std::size_t i = 1; i < p.size(); ++i) {
      const api::Json st = p[i]->ask("live.edge.stats");
      if (st["parent"].is_string() && st["parent"] != h.hex) {
        kids[index.at(st["parent"].get<std::string>())].push_back(i);
      }
    }
    if (kids.empty()) return state.SkipWithError("no relaying viewer");
    const auto& [relay, orphans] = *kids.begin();
    const auto t0 = std::chrono::steady_clock::now();
    p[relay]->engine.reset();
    for (const std::size_t o : orphans) {
      if (welcomed(*p[o], 30s).is_null()) return state.SkipWithError("orphan not welcomed");
    }
    repair_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["join_p50_ms"] = quantile(join_ms, 0.5);
  state.counters["join_p99_ms"] = quantile(join_ms, 0.99);
  state.counters["repair_ms"] = repair_ms;

  // The same tree in the simulator, on its virtual clock (5-40 ms links).
  calls::testing::EdgeSim sim(7);
  const std::size_t host = sim.add_host(signer, "live-1", 3000, card, calls::testing::sim_keys(1, 1));
  sim.join_viewers(host, 6, 0);
  sim.run_until(sim.now() + 10'000);
  std::vector<double> virt;
  for (const auto& l : sim.log()) {
    if (std::holds_alternative<edgenode::EdgeEvent::Welcomed>(l.event.kind)) {
      virt.push_back(static_cast<double>(l.at));
    }
  }
  state.counters["sim_join_p50_ms"] = quantile(virt, 0.5);
  state.counters["sim_join_p99_ms"] = quantile(virt, 0.99);
}
BENCHMARK(BM_EngineTreeJoinAndRepair)->Iterations(1)->Unit(benchmark::kSecond);

Bytes segment_payload(std::uint32_t seq, std::uint8_t layer) {
  static constexpr std::size_t kSizes[] = {2'000, 6'000, 15'000, 40'000};
  return Bytes(kSizes[layer], static_cast<std::uint8_t>(seq * 31 + layer));
}

void BM_EngineSegmentLatency(benchmark::State& state) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  if (!wxr::bench::private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  namespace at = api::testing;
  constexpr std::uint32_t kSeqs = 16, kWarm = 3;
  // Per depth (0: depth 1, 1: depth 2): arrival and play latencies in ms.
  std::vector<double> arrive[2], play[2];
  for (auto _ : state) {
    std::vector<std::unique_ptr<at::Peer>> p;
    for (int i = 0; i < 7; ++i) {
      p.push_back(std::make_unique<at::Peer>());
      if (!p.back()->start().empty()) return state.SkipWithError("engine");
    }
    std::uint8_t secret = 1;
    for (std::size_t i = 0; i < p.size(); ++i) {
      for (std::size_t j = i + 1; j < p.size(); ++j) {
        if (!at::connect(*p[i], *p[j], secret++)) return state.SkipWithError("connect");
      }
    }
    at::Peer& h = *p[0];
    const api::Json st = h.ask("live.start", {{"title", "bench"}});
    if (!st.is_object()) return state.SkipWithError("live.start");
    const api::Json meeting = st["meetingId"];
    const api::Json ho = h.ask("live.swarm.open", {{"meetingId", meeting},
                                                   {"role", "seed"},
                                                   {"callSeed", st["seed"]},
                                                   {"baseKey", std::string(64, '3')},
                                                   {"epoch", 1},
                                                   {"uploadKbps", 50000},
                                                   {"desktop", true}});
    if (!ho.is_object()) return state.SkipWithError("host open");
    // Viewers 1-3 at depth 1, 4-6 at depth 2, each of those on two depth-1 viewers.
    const auto add_of = [&](std::size_t v) {
      api::Json add = api::Json::array();
      const auto peer = [&](std::size_t n, bool seed) {
        add.push_back({{"id", p[n]->hex}, {"relays", true}, {"seed", seed}});
      };
      if (v <= 3) {
        peer(0, true);
        peer(v + 3, false);
        peer((v % 3) + 4, false);
      } else {
        peer(v - 3, false);
        peer(((v - 3) + 1) % 3 + 1, false);
      }
      return add;
    };
    std::vector<std::unique_ptr<calls::testing::FrontEnd>> fronts;
    for (std::size_t v = 1; v < p.size(); ++v) {
      const api::Json vo = p[v]->ask("live.swarm.open", {{"meetingId", meeting},
                                                         {"hostSigPub", st["callSigPub"]},
                                                         {"uploadKbps", 10000},
                                                         {"downKbps", 5000},
                                                         {"desktop", true}});
      if (!vo.is_object()) return state.SkipWithError("viewer open");
      fronts.push_back(std::make_unique<calls::testing::FrontEnd>(1 << 21));
      fronts.back()->send(vo["port"].get<std::uint16_t>(), Bytes{0});  // pins it
    }
    // Every viewer with its neighbours first, so the host's key is forwarded on.
    for (std::size_t v = 1; v < p.size(); ++v) {
      p[v]->ask("live.swarm.peers", {{"meetingId", meeting}, {"add", add_of(v)}});
    }
    api::Json hadd = api::Json::array();
    for (std::size_t v = 1; v <= 3; ++v) hadd.push_back({{"id", p[v]->hex}, {"relays", true}});
    h.ask("live.swarm.peers", {{"meetingId", meeting}, {"add", hadd}});

    // Watched: viewer 1 (depth 1) and viewer 4 (depth 2).
    constexpr std::size_t kWatched[2] = {1, 4};
    std::mutex m;
    std::vector<Clock::time_point> fed(kSeqs + 1);
    std::vector<std::pair<Clock::time_point, int>> verified[2];
    std::map<std::uint32_t, Clock::time_point> played[2];
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int d = 0; d < 2; ++d) {
      threads.emplace_back([&, d] {
        while (!stop) {
          const auto d_ = fronts[kWatched[d] - 1]->recv(50ms);
          if (!d_ || d_->size() < 6 || (*d_)[4] != 0 || !((*d_)[5] & 1)) continue;
          const std::uint32_t seq = (std::uint32_t{(*d_)[0]} << 24) | ((*d_)[1] << 16) |
                                    ((*d_)[2] << 8) | (*d_)[3];
          std::lock_guard lk(m);
          played[d].try_emplace(seq, Clock::now());
        }
      });
      threads.emplace_back([&, d] {
        int last = -1;
        while (!stop) {
          const api::Json s = p[kWatched[d]]->ask("live.swarm.stats", {{"meetingId", meeting}});
          const int n = s.is_object() ? s["verified"].get<int>() : -1;
          if (n != last) {
            std::lock_guard lk(m);
            verified[d].emplace_back(Clock::now(), n);
            last = n;
          }
          std::this_thread::sleep_for(2ms);
        }
      });
    }
    calls::testing::FrontEnd feeder(1 << 20);
    const auto port = ho["port"].get<std::uint16_t>();
    const auto start = Clock::now();
    for (std::uint32_t seq = 1; seq <= kSeqs; ++seq) {
      std::this_thread::sleep_until(start + std::chrono::seconds(seq - 1));
      for (std::uint8_t l = 0; l < 4; ++l) {
        for (const Bytes& c : calls::swarmwire::chunks(seq, l, segment_payload(seq, l), 1'200)) {
          feeder.send(port, c);
        }
      }
      std::lock_guard lk(m);
      fed[seq] = Clock::now();
    }
    std::this_thread::sleep_for(6s);  // the last seqs play four seconds late
    stop = true;
    for (auto& t : threads) t.join();

    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    for (int d = 0; d < 2; ++d) {
      for (std::uint32_t seq = kWarm + 1; seq < kSeqs; ++seq) {
        // The last rise of "verified" before the next segment was fed.
        Clock::time_point last{};
        for (const auto& [t, n] : verified[d]) {
          if (t > fed[seq] && t < fed[seq + 1]) last = t;
        }
        if (last != Clock::time_point{}) arrive[d].push_back(ms(last - fed[seq]));
        if (const auto it = played[d].find(seq); it != played[d].end()) {
          play[d].push_back(ms(it->second - fed[seq]));
        }
      }
    }
    const api::Json s2 = p[4]->ask("live.swarm.stats", {{"meetingId", meeting}});
    state.counters["d2_verified"] = s2.is_object() ? s2["verified"].get<double>() : 0;
  }
  state.counters["d1_arrive_p50_ms"] = quantile(arrive[0], 0.5);
  state.counters["d1_arrive_p99_ms"] = quantile(arrive[0], 0.99);
  state.counters["d2_arrive_p50_ms"] = quantile(arrive[1], 0.5);
  state.counters["d2_arrive_p99_ms"] = quantile(arrive[1], 0.99);
  state.counters["d1_play_p50_ms"] = quantile(play[0], 0.5);
  state.counters["d2_play_p50_ms"] = quantile(play[1], 0.5);
  state.counters["d2_play_p99_ms"] = quantile(play[1], 0.99);
  state.counters["d2_segments"] = static_cast<double>(arrive[1].size());
  state.counters["play_delay_ms"] = 4000;
}
BENCHMARK(BM_EngineSegmentLatency)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
