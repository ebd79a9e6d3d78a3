// The live segment swarm's costs. Per hd segment (187,500 bytes, one second of the
// top layer): seal + hash + sign on the publisher and verify + open on a viewer,
// against the 1,000 ms a layer has per segment, next to a bare EVP AES-128-GCM seal
// and a SHA-256 of the same bytes. Assembler::push per 16 KiB piece next to a memcpy
// of it; one schedule pass over 24 neighbours; and the simulated swarm of 60
// viewers: virtual time to first play, played fraction, wall time per simulated
// second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "calls/swarm.h"
#include "calls/swarmwire.h"
#include "calls/testing/swarmsim.h"
#include "calls/util.h"

namespace {

using namespace wxr::calls;
using wxr::Bytes;

constexpr std::size_t kHd = 187'500;

const Bytes& base_key() {
  static const Bytes k(32, 0x5c);
  return k;
}

swarm::Segmenter segmenter() {
  return swarm::Segmenter("bench", util::Identity::from_seed(Bytes(32, 1)), base_key(), 9);
}

// Share of the second a layer has per segment, as a counter next to the time.
void per_second_budget(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double ms = std::chrono::duration<double, std::milli>(spent).count();
  state.counters["pct_of_1000ms"] = 100.0 * ms / static_cast<double>(state.iterations()) / 1'000;
}

void BM_SealHashSignHd(benchmark::State& state) {
  auto seg = segmenter();
  const Bytes payload(kHd, 0x42);
  std::uint64_t seq = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(seg.seal(seq++, 3, payload));
  per_second_budget(state, std::chrono::steady_clock::now() - start);
  state.SetBytesProcessed(state.iterations() * kHd);
}
BENCHMARK(BM_SealHashSignHd);

void BM_VerifyOpenHd(benchmark::State& state) {
  auto seg = segmenter();
  const auto host = util::Identity::from_seed(Bytes(32, 1)).public_key();
  const swarm::SegmentOpener opener("bench", host, base_key(), 9);
  const auto s = *seg.seal(77, 3, Bytes(kHd, 0x42));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!swarm::verify_segment(host, "bench", s.header, s.bytes)) state.SkipWithError("verify");
    auto pt = opener.open(s.header, s.bytes);
    if (!pt) state.SkipWithError("open");
    benchmark::DoNotOptimize(pt);
  }
  per_second_budget(state, std::chrono::steady_clock::now() - start);
  state.SetBytesProcessed(state.iterations() * kHd);
}
BENCHMARK(BM_VerifyOpenHd);

// The floor under the seal: EVP's AES-128-GCM keyed once, over the same bytes.
void BM_RawEvpAes128GcmSealHd(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const Bytes key(16, 0x5c), pt(kHd, 0x42);
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  Bytes out(kHd + 16);
  std::uint8_t nonce[12] = {};
  int len = 0;
  for (auto _ : state) {
    ++nonce[11];
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, nonce, 5);
    EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * kHd);
}
BENCHMARK(BM_RawEvpAes128GcmSealHd);

void BM_Sha256Hd(benchmark::State& state) {
  const Bytes data(kHd, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(util::sha256(data));
  state.SetBytesProcessed(state.iterations() * kHd);
}
BENCHMARK(BM_Sha256Hd);

// One piece per iteration of an eight-piece segment, so every eighth push also joins.
// The piece is copied into the call, as a freshly decoded frame would be made.
void BM_AssemblerPush16KiB(benchmark::State& state) {
  constexpr std::size_t kCount = 8;
  const Bytes data(kCount * swarmwire::kPieceData, 0x42);
  std::vector<swarmwire::Piece> parts;
  for (const auto& f : swarmwire::pieces(0, 3, {}, {}, data)) {
    parts.push_back(std::get<swarmwire::Piece>(swarmwire::Frame::decode(f)->body));
  }
  swarmwire::Assembler a;
  std::size_t i = 0;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    parts[i].seq = seq;
    benchmark::DoNotOptimize(a.push(1, 0, parts[i]));
    if (++i == kCount) i = 0, ++seq;
  }
  state.SetBytesProcessed(state.iterations() * swarmwire::kPieceData);
}
BENCHMARK(BM_AssemblerPush16KiB);

void BM_Memcpy16KiB(benchmark::State& state) {
  const Bytes src(swarmwire::kPieceData, 0x42);
  Bytes dst(swarmwire::kPieceData);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * swarmwire::kPieceData);
}
BENCHMARK(BM_Memcpy16KiB);

// 24 relaying neighbours that hold every layer of the four seqs ahead; the clock
// moves a second per pass so that every want is due again.
void BM_Schedule24Neighbours(benchmark::State& state) {
  swarm::Config c;
  c.download_kbps = 4'000;
  c.upload_kbps = 4'000;
  swarm::SwarmPeer p(c, swarm::SegmentOpener("bench", {}, base_key(), 9), 0);
  std::vector<swarm::Candidate> cands;
  for (std::uint32_t i = 0; i < 24; ++i) {
    cands.push_back({i, static_cast<std::uint16_t>(20 + 3 * i), true, i == 0});
  }
  p.set_neighbours(cands);
  for (std::uint32_t i = 0; i < 24; ++i) {
    for (std::uint64_t s = 0; s < 4; ++s) p.on_have(i, s, 0x0F, 0);
  }
  util::Mulberry32 rnd(7);
  std::uint64_t now = 0;
  std::size_t wants = 0;
  for (auto _ : state) {
    now += 1'000;
    const auto reqs = p.schedule(now, rnd);
    wants += reqs.size();
    benchmark::DoNotOptimize(reqs.data());
  }
  state.counters["wants_per_pass"] = static_cast<double>(wants) / state.iterations();
}
BENCHMARK(BM_Schedule24Neighbours);

swarmsim::Options sixty() {
  swarmsim::Options o;
  o.seed = 7;
  o.rekey_at_ms = 60'000;
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 20; ++i) o.viewers.push_back({5'000, 4'000});
    for (int i = 0; i < 4; ++i) o.viewers.push_back({2'000, 1'500});
    o.viewers.push_back({1'000, 600});
    for (int i = 0; i < 3; ++i) o.viewers.push_back({3'000, 4'000, true});
    o.viewers.push_back({3'000, 4'000, false, true});
    o.viewers.push_back({3'000, 4'000, false, false, true, true});
  }
  return o;
}

void BM_Sim60Viewers120s(benchmark::State& state) {
  constexpr std::uint64_t kRunMs = 120'000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    swarmsim::Sim sim(sixty());
    sim.run_until(kRunMs);
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> first;
    std::size_t plays = 0, played = 0;
    for (std::size_t i = 1; i <= sim.viewers(); ++i) {
      const auto& log = sim.log(i);
      for (const auto& [at, p] : log.plays) {
        if (at < 10'000) continue;
        ++plays;
        played += p.played;
      }
      const auto it = std::find_if(log.plays.begin(), log.plays.end(),
                                   [](const auto& e) { return e.second.played; });
      if (it != log.plays.end()) first.push_back(static_cast<double>(it->first));
    }
    std::sort(first.begin(), first.end());
    auto pct = [&](double q) {
      return first.empty()
                 ? 0.0
                 : first[std::min(first.size() - 1, static_cast<std::size_t>(q * first.size()))];
    };
    state.counters["first_play_p50_ms"] = pct(0.5);
    state.counters["first_play_p99_ms"] = pct(0.99);
    state.counters["played_fraction"] = plays ? static_cast<double>(played) / plays : 0;
    state.counters["wall_ms_per_sim_s"] = wall / (kRunMs / 1'000.0);
  }
}
BENCHMARK(BM_Sim60Viewers120s)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
