// Envelopes, logs and the outbox: encode and decode of a chat message and a file
// chunk, log append and paging, outbox enqueue, due and acknowledgement over the
// in-memory store and the sealed file store, and stream framing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "store/tests/temp_dir.h"
#include "messaging/envelope.h"
#include "messaging/framing.h"
#include "messaging/log.h"
#include "messaging/outbox.h"
#include "store/shred.h"
#include "store/store.h"

namespace {

using namespace wxr;

template <std::size_t N>
ByteArray<N> numbered(std::uint64_t i) {
  ByteArray<N> a{};
  for (std::size_t b = 0; b < 8 && b < N; ++b)
    a[N - 1 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return a;
}

Envelope chat_envelope(std::size_t body) {
  return {envelope::Chat{numbered<16>(1),
                         numbered<16>(2),
                         42,
                         1700000000000,
                         {numbered<32>(1), numbered<32>(2)},
                         Bytes(body, 'x')}};
}

Envelope chunk_envelope() {
  return {envelope::Chunk{numbered<32>(9), 17, std::vector<ByteArray<32>>(20), Bytes(65536, 7)}};
}

void BM_EnvelopeEncode(benchmark::State& state, Envelope env) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes out = Envelope::encode(env);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EnvelopeDecode(benchmark::State& state, Envelope env) {
  const Bytes in = Envelope::encode(env);
  for (auto _ : state) {
    auto e = Envelope::decode(in);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK_CAPTURE(BM_EnvelopeEncode, chat_200B, chat_envelope(200));
BENCHMARK_CAPTURE(BM_EnvelopeDecode, chat_200B, chat_envelope(200));
BENCHMARK_CAPTURE(BM_EnvelopeEncode, chunk_64KiB, chunk_envelope());
BENCHMARK_CAPTURE(BM_EnvelopeDecode, chunk_64KiB, chunk_envelope());

Entry entry(std::uint64_t i) {
  return Entry{Bytes(200, 'x'), numbered<16>(i), numbered<32>(i % 3), i, 1700000000000 + i};
}

// Appends to a log already holding range(0) entries.
void BM_LogAppend(benchmark::State& state) {
  ConversationLog log;
  std::uint64_t i = 0;
  for (; i < static_cast<std::uint64_t>(state.range(0)); ++i) log.append(entry(i));
  for (auto _ : state) benchmark::DoNotOptimize(log.append(entry(i++)));
}
BENCHMARK(BM_LogAppend)->Arg(1000)->Arg(100000);

// The newest page of 50, then a page further back, in a log of range(0) entries.
void BM_LogPage(benchmark::State& state) {
  ConversationLog log;
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(state.range(0)); ++i)
    log.append(entry(i));
  const EntryKey mid{static_cast<std::uint64_t>(state.range(0) / 2), {}, {}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(log.page(std::nullopt, 50));
    benchmark::DoNotOptimize(log.page(mid, 50));
  }
}
BENCHMARK(BM_LogPage)->Arg(1000)->Arg(100000);

using BenchDir = wxr::testing::TempDir;

std::unique_ptr<Store> make_store(bool file, const BenchDir& d) {
  if (!file) return std::make_unique<MemStore>();
  auto fs =
      FileStore::open_with_counter(d.sub("data"), Secret<32>(ByteArray<32>{3}), d.sub("data.ctr"));
  return std::make_unique<ShredStore>(std::move(*fs));
}

// One log record write (sealed and shredded on the file store) and a full reload.
void BM_LogStoreAndLoad(benchmark::State& state) {
  BenchDir d;
  auto store = make_store(state.range(0) != 0, d);
  ConversationLog log;
  std::uint64_t i = 0;
  for (auto _ : state) {
    Entry e = entry(i++);
    log.append(e);
    (void)store_entry(*store, numbered<16>(1), log, e);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto logs = load_logs(*store);
  const auto t1 = std::chrono::steady_clock::now();
  state.counters["load_us_per_entry"] =
      std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(i);
  benchmark::DoNotOptimize(logs);
}
BENCHMARK(BM_LogStoreAndLoad)->Arg(0)->Arg(1)->ArgNames({"file"})->Iterations(2000);

// Enqueue to 3 peers, send each once, acknowledge delivery and read.
void BM_OutboxEnqueueAck(benchmark::State& state) {
  BenchDir d;
  auto store = make_store(state.range(0) != 0, d);
  Outbox box;
  const Bytes env = Envelope::encode(chat_envelope(200));
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto mid = numbered<16>(i++);
    for (std::uint8_t p = 1; p <= 3; ++p) (void)box.enqueue(*store, mid, numbered<32>(p), env);
    for (std::uint8_t p = 1; p <= 3; ++p) {
      for (const auto& [m, e] : box.pending_for(numbered<32>(p))) benchmark::DoNotOptimize(e);
      box.advance(*store, mid, numbered<32>(p), OutState::Delivered);
      box.advance(*store, mid, numbered<32>(p), OutState::Read);
    }
  }
  state.counters["items"] = static_cast<double>(box.size());
}
BENCHMARK(BM_OutboxEnqueueAck)->Arg(0)->Arg(1)->ArgNames({"file"})->Iterations(500);

// One due pass for a peer whose 10 open items are all waiting, over an outbox that
// also holds range(0) settled items: the cost of the walk every pass makes.
void BM_OutboxDueWalk(benchmark::State& state) {
  MemStore store;
  Outbox box;
  const Bytes env = Envelope::encode(chat_envelope(200));
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    (void)box.enqueue(store, numbered<16>(i + 100), numbered<32>(2), env);
    box.advance(store, numbered<16>(i + 100), numbered<32>(2), OutState::Read);
  }
  for (std::uint64_t i = 0; i < 10; ++i) {
    (void)box.enqueue(store, numbered<16>(i), numbered<32>(1), env);
  }
  (void)box.due(store, numbered<32>(1), 0);
  for (auto _ : state) benchmark::DoNotOptimize(box.due(store, numbered<32>(1), 1));
}
BENCHMARK(BM_OutboxDueWalk)->Arg(0)->Arg(10000);

// A stream of 200-byte envelopes fed in 1,174-byte pieces.
void BM_FramerPush(benchmark::State& state) {
  Bytes stream;
  const Bytes one = *Framer::frame(Envelope::encode(chat_envelope(200)));
  while (stream.size() < (1 << 20)) stream.insert(stream.end(), one.begin(), one.end());
  for (auto _ : state) {
    Framer f;
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 1174) {
      frames +=
          f.push(ByteView(stream).subspan(pos, std::min<std::size_t>(1174, stream.size() - pos)))
              ->size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FramerPush);

}  // namespace
