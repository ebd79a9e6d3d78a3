// The mesh's wire core: router ingestion of one-to-one bundles (a 12-step hop chain to
// walk and a ChaCha20-Poly1305 open) and group bundles (plus strict Ed25519
// verification), next to the bare open and verify on the same sizes; building a
// Hello from full tables; one eviction pass from 20,000 held bundles down to the
// 16 MiB budget; and the link splitter next to memcpy. Then the application
// records: beacon build and recognise next to as many bare keyed hashes, presence
// recognition over 1,000 keys, push-to-talk seal and open next to the bare AEAD, and
// file-drop chunks next to the bare AEAD.
#include <benchmark/benchmark.h>

#include <cstring>

#include "keys/blake3.h"
#include "mesh/beacon.h"
#include "mesh/drop.h"
#include "mesh/event.h"
#include "mesh/ptt.h"
#include "mesh/router.h"

namespace {

using namespace wxr;
using namespace wxr::mesh;

constexpr std::size_t kBody = 1024;
constexpr std::size_t kBatch = 512;

crypto::Identity identity(std::uint8_t fill) {
  ByteArray<32> s;
  s.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(s));
}
ScopeKey key(std::uint8_t kind, std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return {kind, Secret<32>(k)};
}

struct Scene {
  crypto::Identity a = identity(1), b = identity(2);
  ScopeKey pair = key(1, 0x11), group = key(2, 0x22);
  std::uint64_t now = now_ms();

  std::vector<ScopeEntry> scopes() const {
    std::vector<ScopeEntry> out;
    out.push_back({Scope::Contact{a.public_key()}, pair.clone()});
    out.push_back({Scope::Conversation{Id16{9}}, group.clone()});
    return out;
  }
  // Fresh bundles from A for B's router: each arrives once.
  std::vector<Bytes> bundles(std::uint8_t kind, std::size_t n) const {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(Bundle::create(kind == 1 ? pair : group, a.public_key(), &a, Bytes(kBody, 7),
                                   now, 3600, 12, 8)
                        ->encode());
    }
    return out;
  }
};

void ingest(benchmark::State& state, std::uint8_t kind) {
  const Scene s;
  const auto batch = s.bundles(kind, kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    Router r(RouterConfig{});
    r.set_scopes(s.scopes(), s.b.public_key(), s.now);
    state.ResumeTiming();
    for (const Bytes& b : batch) r.on_frame(1, Frame::Bundle{b}, s.now);
    benchmark::DoNotOptimize(r.stats().delivered);
    if (r.stats().delivered != kBatch) state.SkipWithError("not delivered");
    state.PauseTiming();
    // The router and its events go outside the timing.
    { Router gone = std::move(r); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
void BM_IngestPairBundle(benchmark::State& state) { ingest(state, 1); }
void BM_IngestGroupBundle(benchmark::State& state) { ingest(state, 2); }
BENCHMARK(BM_IngestPairBundle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IngestGroupBundle)->Unit(benchmark::kMicrosecond);

// What any receiver must do at least: the open, and for groups the verify.
void bare(benchmark::State& state, std::uint8_t kind) {
  const Scene s;
  const Bundle b = *Bundle::decode(s.bundles(kind, 1)[0]);
  const Secret<32> k = (kind == 1 ? s.pair : s.group).aead_key();
  ByteArray<12> nonce;
  std::copy(b.id.begin(), b.id.begin() + 12, nonce.begin());
  const auto ad = b.aad();
  const auto plain = *crypto::chacha_open(k, nonce, ad, b.body);
  Bytes signed_part(ad.begin(), ad.end());
  signed_part.insert(signed_part.end(), plain.begin() + 97, plain.end());
  for (auto _ : state) {
    auto p = crypto::chacha_open(k, nonce, ad, b.body);
    if (kind == 2) {
      benchmark::DoNotOptimize(
          crypto::verify(ByteView(*p).first(32), signed_part, ByteView(*p).subspan(33, 64)));
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BareChachaOpen(benchmark::State& state) { bare(state, 1); }
void BM_BareChachaOpenAndVerify(benchmark::State& state) { bare(state, 2); }
BENCHMARK(BM_BareChachaOpen);
BENCHMARK(BM_BareChachaOpenAndVerify);

// Hello with 65,536 seen and 1,024 held.
void BM_Hello(benchmark::State& state) {
  const Scene s;
  RouterConfig c;
  c.relay = false;  // received bundles are only marked seen
  Router r(c);
  r.set_scopes(s.scopes(), s.b.public_key(), s.now);
  const ScopeKey other = key(1, 0x33);
  for (std::uint64_t i = 0; i < 65'536 - 1024; ++i) {
    r.on_frame(
        1,
        Frame::Bundle{
            Bundle::create(other, s.a.public_key(), nullptr, {}, s.now + i, 3600, 1, 1)->encode()},
        s.now);
  }
  for (int i = 0; i < 1024; ++i) {
    (void)r.send(Scope::Contact{s.a.public_key()}, Bytes(16, 1), nullptr, s.b.public_key(), s.now,
                 3600);
  }
  if (r.seen().size() != 65'536 || r.held().size() != 1024) state.SkipWithError("tables");
  for (auto _ : state) {
    auto h = r.hello();
    benchmark::DoNotOptimize(h.have.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hello)->Unit(benchmark::kMicrosecond);

// A tick with the same tables and four links whose peers listed all of them: the
// pass that drops from each link's peer_has what neither `held` nor `seen` knows.
void BM_TickFullTables(benchmark::State& state) {
  const Scene s;
  RouterConfig c;
  c.relay = false;
  Router r(c);
  r.set_scopes(s.scopes(), s.b.public_key(), s.now);
  const ScopeKey other = key(1, 0x33);
  Frame::Hello all;
  for (std::uint64_t i = 0; i < 65'536 - 1024; ++i) {
    const Bundle b = *Bundle::create(other, s.a.public_key(), nullptr, {}, s.now + i, 3600, 1, 1);
    all.have.push_back(cid(b));
    r.on_frame(9, Frame::Bundle{b.encode()}, s.now);
  }
  for (std::uint64_t l = 1; l <= 4; ++l) {
    r.link_up(l);
    r.on_frame(l, all, s.now);
  }
  for (auto& q = r.outbox(); !q.empty(); q.pop_front()) {
  }
  for (auto _ : state) {
    r.tick(s.now);
    for (auto& q = r.outbox(); !q.empty(); q.pop_front()) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickFullTables)->Unit(benchmark::kMicrosecond);

// One received bundle over the budget with 20,000 held (1 KiB bodies, about 22 MiB):
// the eviction pass down to 16 MiB.
void BM_EvictToBudget(benchmark::State& state) {
  const Scene s;
  const ScopeKey other = key(1, 0x33);
  const Bytes arrival =
      Bundle::create(other, s.a.public_key(), nullptr, Bytes(kBody, 1), s.now, 3600, 12, 1)
          ->encode();
  std::uint64_t evicted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Router r(RouterConfig{});
    r.set_scopes(s.scopes(), s.b.public_key(), s.now);
    for (int i = 0; i < 19'999; ++i) {
      (void)r.send(Scope::Contact{s.a.public_key()}, Bytes(kBody, 2), nullptr, s.b.public_key(),
                   s.now - 20'000 + i, 3600);
    }
    state.ResumeTiming();
    r.on_frame(1, Frame::Bundle{arrival}, s.now);
    evicted = r.stats().evicted;
    state.PauseTiming();
    { Router gone = std::move(r); }
    state.ResumeTiming();
  }
  state.counters["evicted"] = static_cast<double>(evicted);
}
BENCHMARK(BM_EvictToBudget)->Unit(benchmark::kMillisecond)->Iterations(5);

// A link's stream of 1,200-byte bundle frames read 32 KiB at a time.
Bytes link_stream() {
  Bytes stream;
  while (stream.size() < (8u << 20)) {
    const Bytes f = Frame::encode(Frame::Bundle{Bytes(1195, 0x42)});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

void BM_SplitterFeed(benchmark::State& state) {
  const Bytes stream = link_stream();
  for (auto _ : state) {
    Splitter sp;
    std::size_t frames = 0;
    for (std::size_t at = 0; at < stream.size(); at += 32'768) {
      auto out =
          sp.feed(ByteView(stream).subspan(at, std::min<std::size_t>(32'768, stream.size() - at)));
      frames += out->size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_SplitterFeed)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const Bytes stream = link_stream();
  Bytes out(32'768);
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += 32'768) {
      const std::size_t n = std::min<std::size_t>(32'768, stream.size() - at);
      std::memcpy(out.data(), stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

std::vector<Secret<32>> numbered_keys(std::size_t n) {
  std::vector<Secret<32>> out;
  for (std::size_t i = 0; i < n; ++i) {
    ByteArray<32> k{};
    for (int b = 0; b < 4; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * b));
    out.emplace_back(k);
  }
  return out;
}

// A beacon carries min(n, 160) tags: one keyed hash each, plus the shuffle.
void BM_BeaconBuild(benchmark::State& state) {
  const auto keys = numbered_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(beacon::build(40000, 47900, keys, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BeaconBuild)->Arg(1)->Arg(160)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A receiver with n contacts and a full beacon from the last of them: one keyed hash
// per contact and a scan of the entries.
void BM_BeaconRecognise(benchmark::State& state) {
  const auto keys = numbered_keys(static_cast<std::size_t>(state.range(0)));
  std::vector<Secret<32>> sender;
  sender.push_back(keys.back().clone());
  for (std::size_t i = 0; i < 159; ++i) sender.push_back(numbered_keys(1)[0].clone());
  const beacon::Beacon b = *beacon::parse(beacon::build(40000, 47900, sender, 0));
  for (auto _ : state) {
    auto m = beacon::recognise(b, keys);
    if (m.empty()) state.SkipWithError("not recognised");
    benchmark::DoNotOptimize(m.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BeaconRecognise)->Arg(1)->Arg(160)->Arg(1000)->Unit(benchmark::kMicrosecond);

// n keyed hashes of the 26-byte tag input: the floor under both.
void BM_BareKeyedHash(benchmark::State& state) {
  const auto keys = numbered_keys(static_cast<std::size_t>(state.range(0)));
  ByteArray<26> in{};
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(blake3::keyed_hash(k, in));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareKeyedHash)->Arg(1)->Arg(160)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A tag that matches none of 1,000 keys: two keyed hashes per key.
void BM_RecognisePresence(benchmark::State& state) {
  const auto keys = numbered_keys(1000);
  const ByteArray<6> tag{1, 2, 3, 4, 5, 6};
  for (auto _ : state) benchmark::DoNotOptimize(recognise_presence(tag, keys, 1'700'000'000'000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecognisePresence)->Unit(benchmark::kMicrosecond);

Secret<32> filled_secret(std::uint8_t b) {
  ByteArray<32> k;
  k.fill(b);
  return Secret<32>(k);
}

// One packet sealed by a member and opened by another, fresh sequence numbers.
void BM_PttSealOpen(benchmark::State& state) {
  Channel tx(filled_secret(0x42), as_bytes("umum")), rx(filled_secret(0x42), as_bytes("umum"));
  PttMsg m{Bytes(static_cast<std::size_t>(state.range(0)), 0x5a),
           {1},
           1'700'000'000'000,
           0,
           PttKind::Audio,
           1};
  for (auto _ : state) {
    ++m.seq;
    const auto got = rx.open(tx.seal(m));
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PttSealOpen)->Arg(160)->Arg(640)->Arg(1089)->Arg(1491);

void BM_BareChachaSealOpen(benchmark::State& state) {
  const Secret<32> k = filled_secret(0x42);
  const ByteArray<12> nonce{};
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    const auto got = crypto::chacha_open(k, nonce, {}, crypto::chacha_seal(k, nonce, {}, plain));
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareChachaSealOpen)->Arg(160)->Arg(640)->Arg(1089)->Arg(1491)->Arg(32'768);

// A full 32 KiB chunk sealed by the sender and opened by the receiver.
void BM_DropChunkSealOpen(benchmark::State& state) {
  const Bytes file(2 * kDropChunk, 0x33);
  auto tx = DropSender::create("a", "f", file.size(), "x", 0);
  DropReceiver rx;
  (void)rx.on_offer(tx->offer().encode(), {}, 0);
  (void)tx->on_accept(rx.accept(tx->offer().id, 0)->record);
  const ByteView chunk = ByteView(file).first(kDropChunk);
  for (auto _ : state) {
    const auto got = rx.on_chunk(tx->offer().id, *tx->chunk(0, chunk));
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got->plaintext.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDropChunk));
}
BENCHMARK(BM_DropChunkSealOpen);

}  // namespace
