// Messages between two in-process engines through their network tasks over
// loopback: messages/s one at a time and with 8 and 64 in flight, send-to-event
// p50/p99, network-task CPU, fsyncs and renames per message at each side, and the
// arrival order. Beside it, SQLite (WAL, synchronous FULL and NORMAL) inserting
// the same number of 200-byte rows one transaction each in the same directory
// tree. Runs in a network namespace of this process's own; without root it is
// skipped.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/pump.h"
#include "bench_engine.h"
#include "store/fileops.h"

#ifdef WXR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using namespace wxr;
using api::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMessages = 400;

// The "message" events of one engine, in the order they came.
struct Arrivals final : api::EventListener {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, Clock::time_point>> got;  // body, arrival

  void on_event(std::string text) override {
    const Json e = Json::parse(text, nullptr, false);
    if (!e.is_object() || e.value("type", "") != "message") return;
    std::lock_guard lock(mu);
    got.emplace_back(e.value("body", ""), Clock::now());
    cv.notify_all();
  }
  // Waits until at least n have come; false after a long quiet time.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return got.size() >= n; });
  }
};

// What one side's network task has done so far.
struct TaskCost {
  double cpu_ns = 0;
  fileops::Counts files;
};

TaskCost cost_of(api::Engine& e) {
  return e.call([](Client&, std::uint64_t) {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return TaskCost{ts.tv_sec * 1e9 + ts.tv_nsec, fileops::counts()};
  });
}

struct Pair {
  bench::Profile profile;
  std::shared_ptr<api::Engine> a, b;
  Arrivals* arrivals = nullptr;  // owned by b's listener thread
  std::string chat, idb;
  bool ok = false;

  Pair() {
    bench::EnginePair p = bench::contact_pair(profile.dir, 42021, 3, [&](api::Engine& b) {
      auto listener = std::make_unique<Arrivals>();
      arrivals = listener.get();
      b.set_listener(std::move(listener));
    });
    a = std::move(p.a);
    b = std::move(p.b);
    chat = std::move(p.chat);
    idb = std::move(p.idb);
    ok = p.ok && arrivals->wait_for(1);
  }
};

Pair* pair() {
  static Pair* p = bench::private_network() ? new Pair : nullptr;
  return p;
}

// kMessages messages from a to b with at most range(0) sent and not yet arrived.
void BM_MessageRate(benchmark::State& state) {
  Pair* p = pair();
  if (!p || !p->ok) return state.SkipWithError("engines did not connect");
  const std::size_t window = static_cast<std::size_t>(state.range(0));
  std::vector<double> latency_us;
  std::size_t reordered = 0, total = 0;
  TaskCost a0 = cost_of(*p->a), b0 = cost_of(*p->b);
  for (auto _ : state) {
    std::size_t base;
    {
      std::lock_guard lock(p->arrivals->mu);
      base = p->arrivals->got.size();
    }
    std::vector<Clock::time_point> sent(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      if (!p->arrivals->wait_for(base + (i >= static_cast<int>(window) ? i - window + 1 : 0))) {
        return state.SkipWithError("messages stopped arriving");
      }
      sent[i] = Clock::now();
      const Json params{{"conv", p->chat}, {"body", "m" + std::to_string(i)}};
      if (!p->a->request("send", params.dump())) return state.SkipWithError("send failed");
    }
    if (!p->arrivals->wait_for(base + kMessages)) return state.SkipWithError("lost messages");
    std::lock_guard lock(p->arrivals->mu);
    int last = -1;
    for (std::size_t k = base; k < base + kMessages; ++k) {
      const auto& [body, at] = p->arrivals->got[k];
      const int i = std::stoi(body.substr(1));
      if (i < last) ++reordered;
      last = std::max(last, i);
      latency_us.push_back(std::chrono::duration<double, std::micro>(at - sent[i]).count());
    }
    total += kMessages;
  }
  const TaskCost a1 = cost_of(*p->a), b1 = cost_of(*p->b);
  const double n = static_cast<double>(total);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  std::sort(latency_us.begin(), latency_us.end());
  state.counters["p50_us"] = latency_us[latency_us.size() / 2];
  state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
  state.counters["send_cpu_us"] = (a1.cpu_ns - a0.cpu_ns) / n / 1000;
  state.counters["recv_cpu_us"] = (b1.cpu_ns - b0.cpu_ns) / n / 1000;
  state.counters["send_fsyncs"] = static_cast<double>(a1.files.fsyncs - a0.files.fsyncs) / n;
  state.counters["send_renames"] = static_cast<double>(a1.files.renames - a0.files.renames) / n;
  state.counters["recv_fsyncs"] = static_cast<double>(b1.files.fsyncs - b0.files.fsyncs) / n;
  state.counters["recv_renames"] = static_cast<double>(b1.files.renames - b0.files.renames) / n;
  state.counters["reordered"] = static_cast<double>(reordered);
}
BENCHMARK(BM_MessageRate)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

#ifdef WXR_HAVE_SQLITE
// kMessages rows of 200 bytes, one transaction each, in WAL mode.
void sqlite_rows(benchmark::State& state, const char* synchronous) {
  bench::Profile d;
  sqlite3* db = nullptr;
  if (sqlite3_open((d.dir + "/rows.db").c_str(), &db) != SQLITE_OK) std::abort();
  const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                            synchronous + "; CREATE TABLE m(id INTEGER PRIMARY KEY, v BLOB);";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(v) VALUES(?1)", -1, &put, nullptr);
  const std::string row(200, 'r');
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_blob(put, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
      if (sqlite3_step(put) != SQLITE_DONE) std::abort();
      sqlite3_reset(put);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  sqlite3_finalize(put);
  sqlite3_close(db);
}
void BM_SqliteWalFullRows(benchmark::State& state) { sqlite_rows(state, "FULL"); }
void BM_SqliteWalNormalRows(benchmark::State& state) { sqlite_rows(state, "NORMAL"); }
BENCHMARK(BM_SqliteWalFullRows)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SqliteWalNormalRows)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
#endif

}  // namespace
