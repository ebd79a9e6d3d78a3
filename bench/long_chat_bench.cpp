// A 50,000-message chat in a sealed file store: what opening the engine costs in
// time and heap, next to its anchor, the bare store reads of the same records in
// the same run, the first request that reads the chat after open, and the newest
// page of "messages".
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/engine.h"
#include "bench_engine.h"
#include "messaging/log.h"
#include "store/shred.h"
#include "store/store.h"

namespace {

using namespace wxr;

constexpr std::size_t kMessages = 50'000;
constexpr std::uint8_t kDeviceKey = 0x5a;
constexpr int kPort = 47'611;

std::unique_ptr<Store> open_sealed(const std::string& dir) {
  const Secret<32> key(ByteArray<32>{[] {
    ByteArray<32> k{};
    k.fill(kDeviceKey);
    return k;
  }()});
  auto fs = FileStore::open_with_counter(dir, key, FileStore::counter_path_for(dir));
  if (!fs) return nullptr;
  return std::make_unique<ShredStore>(std::move(*fs));
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::shared_ptr<api::Engine> open_engine(const std::string& dir) {
  return bench::loopback_engine(dir, kPort, kPort + 1, kDeviceKey);
}

// The profile: an engine made once (identity, settings), then the chat's records
// written straight into its store in groups of 1,000, as the engine writes them.
struct Chat {
  bench::Profile profile;
  std::string dir = profile.dir + "/e";
  ConvId conv{};
  bool ok = false;

  Chat() {
    {
      auto e = open_engine(dir);
      if (!e) return;
    }
    auto store = open_sealed(dir);
    if (!store) return;
    conv.fill(0xc0);
    Identity32 a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    ConversationLog log;
    log.set_members({a, b});
    for (std::size_t i = 0; i < kMessages;) {
      WriteGroup group(*store);
      for (std::size_t n = 0; n < 1000 && i < kMessages; ++n, ++i) {
        Entry e;
        const std::string text = "message " + std::to_string(i) +
                                 ": a line of an ordinary chat, about as long as most of them are.";
        e.body.assign(text.begin(), text.end());
        for (std::size_t j = 0; j < 8; ++j)
          e.message_id[j] = static_cast<std::uint8_t>(i >> (8 * j));
        e.message_id[15] = 0x7f;
        e.sender = i % 2 ? a : b;
        e.counter = i + 1;
        e.time_ms = 1'700'000'000'000 + i * 1000;
        (void)store_entry(*store, conv, log, e);
      }
    }
    (void)store->sync();
    // A chat's history is written over weeks, not in the seconds before its last
    // sync: open reads the records written shortly before the last sync again, so
    // the profile's last sync comes a while after its history, as a user's does.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (auto schema = store->get("schema")) (void)store->put("schema", *schema);
    (void)store->sync();
    ok = true;
  }
};

Chat* chat() {
  static Chat* c = bench::private_network() ? new Chat : nullptr;
  return c != nullptr && c->ok ? c : nullptr;
}

// The anchor: the store opened and every log record read once.
void BM_BareStoreReads(benchmark::State& state) {
  Chat* c = chat();
  if (!c) return state.SkipWithError("needs root for a network namespace");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto store = open_sealed(c->dir);
    for (const std::string& key : store->keys("log/")) {
      if (auto v = store->get(key)) bytes += v->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["records"] = static_cast<double>(kMessages);
}
BENCHMARK(BM_BareStoreReads)->Unit(benchmark::kMillisecond)->Iterations(3);

// The store's own open, without reading a record: what any engine open pays.
void BM_StoreOpen(benchmark::State& state) {
  Chat* c = chat();
  if (!c) return state.SkipWithError("needs root for a network namespace");
  std::size_t keys = 0;
  for (auto _ : state) {
    auto store = open_sealed(c->dir);
    keys = store->keys("log/").size();
    benchmark::DoNotOptimize(keys);
  }
  state.counters["records"] = static_cast<double>(keys);
}
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// Engine open over the chat, and the heap and resident memory it keeps afterwards
// (the store's open alone is measured beside it as "store_heap_MiB").
void BM_EngineOpen(benchmark::State& state) {
  Chat* c = chat();
  if (!c) return state.SkipWithError("needs root for a network namespace");
  double heap = 0, rss = 0, store_heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    std::size_t h0 = heap_in_use();
    {
      auto store = open_sealed(c->dir);
      store_heap = static_cast<double>(heap_in_use() - h0) / (1 << 20);
    }
    ::malloc_trim(0);
    h0 = heap_in_use();
    const std::size_t r0 = resident_bytes();
    state.ResumeTiming();
    auto e = open_engine(c->dir);
    state.PauseTiming();
    if (!e) return state.SkipWithError("engine did not open");
    heap = static_cast<double>(heap_in_use() - h0) / (1 << 20);
    rss = static_cast<double>(resident_bytes() - r0) / (1 << 20);
    e.reset();
    state.ResumeTiming();
  }
  state.counters["heap_MiB"] = heap;
  state.counters["rss_MiB"] = rss;
  state.counters["store_heap_MiB"] = store_heap;
}
BENCHMARK(BM_EngineOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// "messages" with no cursor (the newest page of 200) on the opened engine, once
// the chat's log is read.
void BM_MessagesNewestPage(benchmark::State& state) {
  Chat* c = chat();
  if (!c) return state.SkipWithError("needs root for a network namespace");
  auto e = open_engine(c->dir);
  if (!e) return state.SkipWithError("engine did not open");
  const api::Json params{{"conv", hex_lower(c->conv)}};
  // The log reads its records on its first use, measured in BM_FirstUseAfterOpen.
  std::size_t n = bench::ask(*e, "messages", params).size();
  for (auto _ : state) {
    const api::Json page = bench::ask(*e, "messages", params);
    n = page.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["messages"] = static_cast<double>(n);
}
BENCHMARK(BM_MessagesNewestPage)->Unit(benchmark::kMicrosecond);

// The first request after open that reads the chat's log: "messages" (its newest
// page) or "unread" (every conversation's count), as a window asks them once the
// engine is up. A log reads its records on its first use, so this is where the
// records are read.
void BM_FirstUseAfterOpen(benchmark::State& state) {
  Chat* c = chat();
  if (!c) return state.SkipWithError("needs root for a network namespace");
  const bool page = state.range(0) == 0;
  const api::Json params = page ? api::Json{{"conv", hex_lower(c->conv)}} : api::Json::object();
  for (auto _ : state) {
    state.PauseTiming();
    auto e = open_engine(c->dir);
    if (!e) return state.SkipWithError("engine did not open");
    state.ResumeTiming();
    const api::Json answer = bench::ask(*e, page ? "messages" : "unread", params);
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.SetLabel(page ? "messages" : "unread");
}
BENCHMARK(BM_FirstUseAfterOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The newest page of 200 straight from the log, without the engine: a log holding
// every body in memory (how logs were kept before) next to a log loaded from the
// chat's store, whose bodies come from the store and then its cache.
void BM_LogNewestPage(benchmark::State& state) {
  Chat* c = chat();
  if (!c) return state.SkipWithError("needs root for a network namespace");
  auto store = open_sealed(c->dir);
  const auto logs = load_logs(*store);
  const ConversationLog& loaded = logs.at(c->conv);
  ConversationLog held;
  loaded.each_entry(store.get(), [&](const Entry& e) { (void)held.append(e); });
  const bool from_store = state.range(0) == 1;
  for (auto _ : state) {
    auto page =
        from_store ? loaded.page(store.get(), std::nullopt, 200) : held.page(std::nullopt, 200);
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(from_store ? "loaded, bodies from the store" : "every body held");
}
BENCHMARK(BM_LogNewestPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
