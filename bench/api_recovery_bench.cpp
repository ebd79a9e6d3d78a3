// Recovery words: decoding one phrase from the text a user types or scans, in
// each language and as QR text (the limiter's check runs exactly this). The
// backup passcode hash through the engine beside Debian's argon2 command with the
// same parameters; the engine answering while eight hashes run; and "backup.export"
// of a store of 10,000 records. Engines run in a namespace of the process's own;
// without root those benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/rkwords.h"
#include "bench_engine.h"

namespace {

namespace rk = wxr::rkwords;

std::string phrase(std::size_t lang, bool as_qr) {
  wxr::Secret<32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const rk::Phrase p = rk::encode(key, lang);
  if (as_qr) return rk::qr(p);
  std::string out;
  for (std::string_view w : p) (out += w) += ' ';
  return out;
}

void BM_DecodeDetail(benchmark::State& state) {
  const std::size_t lang = static_cast<std::size_t>(state.range(0));
  const std::string text = phrase(lang, state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(rk::decode_detail(text));
}
// Indonesian is tried first; an English phrase leaves it at its first unknown word.
BENCHMARK(BM_DecodeDetail)
    ->ArgNames({"lang", "qr"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

struct Shared {
  wxr::bench::Profile profile;
  std::shared_ptr<wxr::api::Engine> engine;
};

wxr::api::Engine* engine_or_skip(benchmark::State& state) {
  if (!wxr::bench::private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return nullptr;
  }
  static Shared* s = [] {
    auto* sh = new Shared;
    wxr::api::EngineOptions o;
    o.net.stun.servers.clear();
    auto e =
        wxr::api::Engine::create(sh->profile.dir + "/p", wxr::Bytes(32, 7), "{}", std::move(o));
    if (e) sh->engine = std::move(*e);
    return sh;
  }();
  if (!s->engine) state.SkipWithError("engine did not start");
  return s->engine.get();
}

constexpr const char* kHashParams = R"({"passcode":"correct horse battery","salt":"SaltSalt"})";

// "crypto.passcodeHash": Argon2id with 19,456 KiB, 2 passes, 1 lane.
void BM_PasscodeHash(benchmark::State& state) {
  wxr::api::Engine* e = engine_or_skip(state);
  if (!e) return;
  for (auto _ : state) benchmark::DoNotOptimize(e->request("crypto.passcodeHash", kHashParams));
}
BENCHMARK(BM_PasscodeHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same hash by Debian's argon2 command (process start included).
void BM_Argon2Command(benchmark::State& state) {
  for (auto _ : state) {
    FILE* p = ::popen(
        "printf %s 'correct horse battery' | argon2 SaltSalt -id -t 2 -k 19456 -p 1 -l 32 -r", "r");
    if (!p) {
      state.SkipWithError("argon2 cannot be started");
      return;
    }
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) {
    }
    if (::pclose(p) != 0) {
      state.SkipWithError("argon2 failed (is the argon2 package installed?)");
      return;
    }
  }
}
BENCHMARK(BM_Argon2Command)->Unit(benchmark::kMillisecond)->UseRealTime();

// A trivial Engine::call and "bridge.stats" while eight callers hash passcodes
// (arg 1) or nothing runs beside them (arg 0): the hash keeps its caller busy,
// never the network task.
void BM_AnswerWhileHashing(benchmark::State& state) {
  wxr::api::Engine* e = engine_or_skip(state);
  if (!e) return;
  std::atomic<bool> stop{false};
  std::vector<std::thread> hashers;
  if (state.range(0) != 0) {
    for (int i = 0; i < 8; ++i) {
      hashers.emplace_back([&] {
        while (!stop.load()) (void)e->request("crypto.passcodeHash", kHashParams);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(e->call([](wxr::Client&, std::uint64_t now) { return now; }));
    benchmark::DoNotOptimize(e->request("bridge.stats", ""));
  }
  stop = true;
  for (auto& t : hashers) t.join();
}
BENCHMARK(BM_AnswerWhileHashing)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// "backup.export" of a store holding 10,000 extra records of 200 bytes.
void BM_BackupExport(benchmark::State& state) {
  wxr::api::Engine* e = engine_or_skip(state);
  if (!e) return;
  static const bool filled = [&] {
    e->call([](wxr::Client& c, std::uint64_t) {
      for (int i = 0; i < 10'000; ++i) {
        (void)c.store().put("bench/" + std::to_string(i), wxr::Bytes(200, 0x61));
      }
      (void)c.store().sync();
    });
    return true;
  }();
  (void)filled;
  wxr::bench::Profile out;
  const std::string params = R"({"path":")" + out.dir + R"(/b.wxbk"})";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = e->request("backup.export", params);
    if (!r) {
      state.SkipWithError(r.error().shown().c_str());
      return;
    }
    bytes = wxr::api::Json::parse(*r)["size"].get<std::uint64_t>();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_BackupExport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
