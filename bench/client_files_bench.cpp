// File transfer at the client: a 100 MiB download between two client engines over
// loopback UDP, each on its own network task, interleaved with the transport's raw
// stream moving the same bytes on the same loopback (two connections driven by
// hand, one datagram per system call); the same download from 1, 2 and 3 sources
// on a simulated 40 ms, 1 % loss link; and the serving cost of one chunk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "client/store_keys.h"
#include "client/testing/loopback_client.h"
#include "client/testing/random_file.h"
#include "client/testing/simnet_mesh.h"
#include "loopback_udp.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/testing/net_engine.h"

namespace {

using namespace wxr;
using client::testing::CheckedClient;
using client::testing::Guard;
using Engine = testing::NetEngine<CheckedClient>;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::size_t kLoopbackBytes = 100 * kMiB;

using client::testing::write_random_file;

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One client engine on its own network task over a file store in its own directory.
struct Side {
  testing::TempDir dir;
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
  std::unique_ptr<Engine> engine;
  client::Id32 id{};
  SocketAddr addr;

  Side() {
    auto store = FileStore::open_with_counter(dir.sub("data"), Secret<32>(ByteArray<32>{0x5a}),
                                              dir.sub("data.ctr"));
    ClientConfig config = ClientConfig::defaults();
    config.lan_after_internet = true;  // no port-mapping task: it would talk to the gateway
    auto c = Client::open(std::move(*store), config);
    engine = std::make_unique<Engine>(std::make_unique<CheckedClient>(std::move(*c), guard));
    id = engine->call([](CheckedClient& c, std::uint64_t) { return c.id(); });
    addr = engine->local4();
  }
  // The CPU seconds of this side's network task so far.
  double task_cpu() {
    return engine->call([](CheckedClient&, std::uint64_t) { return thread_cpu_s(); });
  }
};

struct ClientRun {
  bool finished = false;
  double seconds = 0;
  double cpu_a = 0, cpu_b = 0;
  std::uint64_t peak_rss_growth = 0;
};

// A shares a file of kLoopbackBytes; B downloads it to a fresh path.
ClientRun client_transfer(Side& a, Side& b, const std::string& src, int round) {
  ClientRun run;
  const auto man = client::testing::share_on(*a.engine, src);
  if (!man) return run;
  const std::string dst = b.dir.sub("fetched" + std::to_string(round));
  const client::Id32 from = a.id;
  const std::uint64_t rss_before = resident_bytes();
  std::uint64_t rss_peak = rss_before;
  const double cpu_a = a.task_cpu(), cpu_b = b.task_cpu();
  const auto start = std::chrono::steady_clock::now();
  b.engine->call([&](CheckedClient& c, std::uint64_t now) {
    (void)c.download_to(*man, dst, {from});
    c.schedule_downloads(now);
  });
  const auto deadline = start + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto e = b.engine->next_event(
        [](const ClientEvent& e) { return std::holds_alternative<ClientEvent::FileComplete>(e.v); },
        std::chrono::milliseconds(20));
    rss_peak = std::max(rss_peak, resident_bytes());
    if (e) {
      run.finished = true;
      break;
    }
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_a = a.task_cpu() - cpu_a;
  run.cpu_b = b.task_cpu() - cpu_b;
  run.peak_rss_growth = rss_peak - rss_before;
  std::remove(dst.c_str());
  return run;
}

// Interleaved rounds of the client download and the raw stream, medians reported.
void BM_LoopbackDownloadVsRawStream(benchmark::State& state) {
  for (auto _ : state) {
    Side a, b;
    a.engine->call([&](CheckedClient& c, std::uint64_t) {
      client::testing::befriend_live(c, b.id, b.addr, ByteArray<32>{0x77, 0x03});
    });
    b.engine->call([&](CheckedClient& c, std::uint64_t) {
      client::testing::befriend_live(c, a.id, a.addr, ByteArray<32>{0x77, 0x03});
    });
    if (!b.engine->next_event(
            [](const ClientEvent& e) {
              return std::holds_alternative<ClientEvent::Connected>(e.v);
            },
            std::chrono::seconds(20))) {
      state.SkipWithError("no connection");
      return;
    }
    const std::string src = a.dir.sub("shared.bin");
    write_random_file(src, kLoopbackBytes, 9);
    std::vector<double> client_mib_s, raw_mib_s, cpu_a, cpu_b, rss;
    for (int round = 0; round < 5; ++round) {
      const bench::LoopbackRun raw =
          bench::loopback_conn_transfer(kLoopbackBytes, Suite::preferred().front());
      const ClientRun got = client_transfer(a, b, src, round);
      if (!raw.finished || !got.finished) {
        state.SkipWithError("a transfer stalled");
        return;
      }
      raw_mib_s.push_back(100.0 / raw.seconds);
      client_mib_s.push_back(100.0 / got.seconds);
      cpu_a.push_back(got.cpu_a / 100.0);
      cpu_b.push_back(got.cpu_b / 100.0);
      rss.push_back(static_cast<double>(got.peak_rss_growth) / kMiB);
    }
    if (!a.guard->taken().empty() || !b.guard->taken().empty()) {
      state.SkipWithError("a datagram left the loopback network");
    }
    state.counters["client_MiB_s"] = median(client_mib_s);
    state.counters["raw_stream_MiB_s"] = median(raw_mib_s);
    state.counters["client_over_raw"] = median(client_mib_s) / median(raw_mib_s);
    state.counters["sender_cpu_s_per_MiB"] = median(cpu_a);
    state.counters["receiver_cpu_s_per_MiB"] = median(cpu_b);
    state.counters["peak_rss_growth_MiB"] = median(rss);
    state.counters["peak_rss_growth_max_MiB"] = *std::max_element(rss.begin(), rss.end());
  }
}
BENCHMARK(BM_LoopbackDownloadVsRawStream)->Iterations(1)->Unit(benchmark::kSecond);

// 32 MiB from n sources (each restoring the same offer from its own record) on
// links of 40 ms RTT and 1 % loss, in virtual time.
void BM_SimDownloadFromSources(benchmark::State& state) {
  const auto sources = static_cast<std::size_t>(state.range(0));
  const std::uint64_t size = 32 * kMiB;
  double virtual_s = 0;
  for (auto _ : state) {
    testing::TempDir dir;
    std::vector<std::pair<std::size_t, std::size_t>> links;
    for (std::size_t i = 0; i < sources; ++i) links.emplace_back(i, sources);
    client::testing::Mesh m(31, std::vector<ClientConfig>(sources + 1, ClientConfig::defaults()),
                            links, {.delay_us = 20'000, .loss = 0.01});
    m.net.run_for(20'000'000);
    write_random_file(dir.sub("src"), size, 10);
    auto man = m.c(0).share_path(dir.sub("src"));
    if (!man) {
      state.SkipWithError("share failed");
      return;
    }
    const client::FileId fid = man->id();
    const Bytes record = m.net.store(0)->get(client::keys::key(client::keys::kShare, fid)).value();
    std::vector<client::Id32> peers;
    for (std::size_t i = 0; i < sources; ++i) {
      (void)m.net.store(i)->put(client::keys::key(client::keys::kShare, fid), record);
      peers.push_back(m.ids[i]);
    }
    const std::uint64_t start = m.net.now();
    m.start_download(sources, *man, dir.sub("dst"), peers);
    const bool done = m.run_until(
        [&] {
          for (const ClientEvent& e : m.net.client_events(sources)) {
            if (std::holds_alternative<ClientEvent::FileComplete>(e.v)) return true;
          }
          return false;
        },
        600'000'000, 10'000);
    if (!done) state.SkipWithError("download did not finish");
    virtual_s = static_cast<double>(m.net.now() - start) / 1e6;
  }
  state.counters["virtual_s"] = virtual_s;
  state.counters["virtual_MiB_s"] = 32.0 / virtual_s;
}
BENCHMARK(BM_SimDownloadFromSources)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// serve_chunks for requested chunks of a shared file on a live SimNet connection:
// re-reading, encrypting and proving each chunk, then framing it onto the stream.
// Compare with BM_ChunkDecrypt and BM_ChunkVerifyProof of files_bench.
void BM_ServeChunk(benchmark::State& state) {
  testing::TempDir dir;
  client::testing::Mesh m(32, std::vector<ClientConfig>(2, ClientConfig::defaults()), {{0, 1}});
  m.net.run_for(15'000'000);
  write_random_file(dir.sub("src"), 64 * kMiB, 11);
  auto man = m.c(0).share_path(dir.sub("src"));
  if (!man || !m.connected(0, 1)) {
    state.SkipWithError("no share or no connection");
    return;
  }
  envelope::ChunkRequest req{man->id(), {}};
  for (std::uint64_t i = 0; i < 64; ++i) req.indexes.push_back(i);
  const Envelope env{req};
  Client& a = m.c(0);
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    const std::uint64_t before = a.file_tables().upload_bytes;
    a.on_envelope(m.net.now(), m.ids[1], env);
    chunks += (a.file_tables().upload_bytes - before) / files::kChunkSize;
    state.PauseTiming();
    // Everything acknowledged before the next round, so every round sends 64.
    const bool drained = m.run_until(
        [&] {
          const ConnEntry* e = a.conn_for(m.ids[1]);
          return a.file_tables().serve.empty() && e != nullptr && e->conn.unacked(2) == 0;
        },
        10'000'000, 10'000);
    if (!drained) state.SkipWithError("the stream did not drain");
    state.ResumeTiming();
  }
  state.counters["chunks_per_iteration"] =
      static_cast<double>(chunks) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
}
BENCHMARK(BM_ServeChunk)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
