// The desktop configuration at start-up and per request: building the application
// context (which must not decode any asset), serving the entry page with its policy and a
// fresh nonce, and the access check of a component command.
#include <benchmark/benchmark.h>

#include "desktop/config/acl.h"
#include "desktop/config/assets.h"
#include "desktop/config/context.h"
#include "embedded/wxr_config_test_assets.h"
#include "embedded/wxr_frontend_assets.h"

namespace {

using namespace wxr::config;

void BM_GeneratedContext(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = generated_context(embedded::wxr_frontend_assets());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_GeneratedContext);

void BM_ObtainContextOnItsThread(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = obtain_context(embedded::wxr_frontend_assets());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_ObtainContextOnItsThread);

// arg 0: the test page (two script placeholders); arg 1: the front-end's entry page.
void BM_ServeIndexWithPolicyAndNonce(benchmark::State& state) {
  const AssetTable& table =
      state.range(0) ? embedded::wxr_frontend_assets() : embedded::wxr_config_test_assets();
  if (!find_asset(table, "/index.html")) {
    state.SkipWithError("no /index.html in this table");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = serve(table, "/index.html");
    bytes += r->body.size() + r->policy.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServeIndexWithPolicyAndNonce)->Arg(0)->Arg(1);

void BM_DecompressWholeFrontend(benchmark::State& state) {
  const AssetTable& table = embedded::wxr_frontend_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& a : table.assets) {
      auto out = decompress(a);
      bytes += out->size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecompressWholeFrontend);

void BM_CheckAccess(benchmark::State& state) {
  const Caller main{"main", "main", true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_access("plugin:window|inner_size", main));
    benchmark::DoNotOptimize(check_access("plugin:window|close", main));
    benchmark::DoNotOptimize(check_access("engine_request", main));
  }
}
BENCHMARK(BM_CheckAccess);

}  // namespace
