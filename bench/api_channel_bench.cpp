// Channels in the engine: the first load of a store holding 50 channels of 600
// posts each (one network-task job reading every record, then every post decoded
// and verified on the caller's thread), that load's decoding and replay alone, and
// "channel.receive" of fresh posts, beside libsodium's raw Ed25519 verification of
// a post-sized message. Engines run in a namespace of the process's own; without
// root those benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "api/channels.h"
#include "api/engine.h"
#include "base/wire.h"
#include "bench_engine.h"
#include "messaging/channel.h"

namespace {

using namespace wxr;
using channel::Channel;
using channel::Post;

constexpr int kChannels = 50;
constexpr int kPostsEach = 600;
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Channel and post records as the engine writes them, posts stamped in the hour
// before kNow with bodies of 100 bytes.
std::vector<api::StoredRecord> make_records() {
  std::vector<api::StoredRecord> out;
  const Bytes body(100, 0x62);
  for (int c = 0; c < kChannels; ++c) {
    const auto owner = crypto::Identity::generate();
    const Channel ch = Channel::create(owner, "bench " + std::to_string(c));
    const std::string rec = api::channel_record_value(ch);
    out.emplace_back(api::channel_record_key(ch.id()), Bytes(rec.begin(), rec.end()));
    for (int i = 0; i < kPostsEach; ++i) {
      const Post p = *Post::create(ch.invite(), owner, kNow - 3'600'000 + i, body);
      const std::string v = api::post_record_value(p);
      out.emplace_back(api::post_record_key(p), Bytes(v.begin(), v.end()));
    }
  }
  return out;
}

const std::vector<api::StoredRecord>& records() {
  static const std::vector<api::StoredRecord> r = make_records();
  return r;
}

std::expected<std::shared_ptr<api::Engine>, api::EngineError> open_engine(const std::string& dir) {
  api::EngineOptions o;
  o.net.stun.servers.clear();
  o.clock_ms = [] { return kNow; };
  return api::Engine::create(dir, Bytes(32, 7), "{}", std::move(o));
}

// The decoding, sorting and replay of the load, without the store.
void BM_LoadRecords(benchmark::State& state) {
  const auto& recs = records();
  for (auto _ : state) {
    api::ChannelMap map;
    api::load_records(map, recs, kNow);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kPostsEach);
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first channel method of an engine's life over a store of 50 x 600 posts: the
// whole of chan_load, engine start and stop excluded.
void BM_ChanLoad(benchmark::State& state) {
  if (!bench::private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  bench::Profile profile;
  const std::string dir = profile.dir + "/p";
  {
    auto e = open_engine(dir);
    if (!e) {
      state.SkipWithError(e.error().shown().c_str());
      return;
    }
    (*e)->call([&](Client& c, std::uint64_t) {
      for (const auto& [key, value] : records()) c.meta_put(key, value);
    });
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto e = open_engine(dir);
    if (!e) {
      state.SkipWithError(e.error().shown().c_str());
      return;
    }
    state.ResumeTiming();
    auto list = (*e)->request("channel.list", "");
    state.PauseTiming();
    if (!list || api::Json::parse(*list).size() != kChannels) {
      state.SkipWithError("the channels did not load");
      return;
    }
    e->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kPostsEach);
}
BENCHMARK(BM_ChanLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// "channel.receive" of posts new to a joined channel, each verified, held and
// written to the store.
void BM_ChannelReceive(benchmark::State& state) {
  if (!bench::private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  bench::Profile profile;
  auto e = open_engine(profile.dir + "/p");
  if (!e) {
    state.SkipWithError(e.error().shown().c_str());
    return;
  }
  const auto owner = crypto::Identity::generate();
  const Channel ch = Channel::create(owner, "bench");
  (void)(*e)->request("channel.join",
                      api::Json{{"invite", hex_lower(ch.invite().encode())}}.dump());
  const std::string from = hex_lower(crypto::Identity::generate().public_key());
  const Bytes body(100, 0x62);
  std::vector<std::string> params;
  for (std::int64_t i = 0; i < state.max_iterations; ++i) {
    const Post p = *Post::create(ch.invite(), owner, kNow - 3'600'000 + i, body);
    params.push_back(api::Json{{"post", hex_lower(p.encode())}, {"from", from}}.dump());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto r = (*e)->request("channel.receive", params[next++]);
    if (!r || r->find("\"new\"") == std::string::npos) {
      state.SkipWithError("a post was refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelReceive)->Unit(benchmark::kMicrosecond)->Iterations(3000)->UseRealTime();

// libsodium's strict Ed25519 check of one post's signed bytes: the floor under both.
void BM_Ed25519Verify(benchmark::State& state) {
  const auto owner = crypto::Identity::generate();
  const Channel ch = Channel::create(owner, "bench");
  const Post p = *Post::create(ch.invite(), owner, kNow, Bytes(100, 0x62));
  const Bytes msg = p.signed_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(p.signature.data(), msg.data(), msg.size(), p.author.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
