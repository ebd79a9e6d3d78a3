// The path guard's lookups with a full set of grants, next to a plain std::set of
// the same texts; the cost of a lookup while the granted file is missing or invalid
// (it is read again every time); and one dispatch of `notify` on the fake platform.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "desktop/app.h"
#include "desktop/testing/fake_keystore.h"
#include "desktop/testing/fake_platform.h"

namespace {

using namespace wxr::desktop;

struct Guarded {
  Guarded() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wxr-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    platform = std::make_unique<testing::FakePlatform>(root);
    std::filesystem::create_directories(root / "data/profiles/default");
    app = std::make_shared<App>(*platform, keys, ShellOptions{});
  }
  ~Guarded() {
    app->shutdown();
    std::filesystem::remove_all(root);
  }
  // 5,000 grants written as one file and loaded by the first lookup.
  void fill() {
    std::vector<std::string> paths;
    for (int i = 0; i < 5000; ++i) paths.push_back(path(i));
    std::ofstream(root / "data/profiles/default.granted") << write_grants(paths);
    benchmark::DoNotOptimize(path_allowed(*app, path(0)));
  }
  static std::string path(int i) {
    return "/home/user/Documents/projects/wexmor/attachments/file-" + std::to_string(i) + ".pdf";
  }
  std::filesystem::path root;
  std::unique_ptr<testing::FakePlatform> platform;
  testing::FakeKeyStore keys;
  std::shared_ptr<App> app;
};

void BM_PathAllowedHit(benchmark::State& state) {
  Guarded g;
  g.fill();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(path_allowed(*g.app, Guarded::path(i++ % 5000)));
}
BENCHMARK(BM_PathAllowedHit);

void BM_PathAllowedMiss(benchmark::State& state) {
  Guarded g;
  g.fill();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(path_allowed(*g.app, Guarded::path(5000 + i++ % 5000)));
  }
}
BENCHMARK(BM_PathAllowedMiss);

void BM_PathAllowedCacheRule(benchmark::State& state) {
  Guarded g;
  g.fill();
  const std::string p = (g.root / "cache/default/previews/abc.png").string();
  for (auto _ : state) benchmark::DoNotOptimize(path_allowed(*g.app, p));
}
BENCHMARK(BM_PathAllowedCacheRule);

// While no grant exists every lookup reads the file again.
void BM_PathAllowedNoFile(benchmark::State& state) {
  Guarded g;
  for (auto _ : state) benchmark::DoNotOptimize(path_allowed(*g.app, "/tmp/a.txt"));
}
BENCHMARK(BM_PathAllowedNoFile);

void BM_PathAllowedInvalidFile(benchmark::State& state) {
  Guarded g;
  std::ofstream(g.root / "data/profiles/default.granted") << "[1,\"a\"]";
  for (auto _ : state) benchmark::DoNotOptimize(path_allowed(*g.app, "/tmp/a.txt"));
}
BENCHMARK(BM_PathAllowedInvalidFile);

// The point of comparison: a sorted set of the same 5,000 texts, exact lookups.
void BM_StdSetLookup(benchmark::State& state) {
  std::set<std::string> set;
  for (int i = 0; i < 5000; ++i) set.insert(Guarded::path(i));
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set.contains(Guarded::path(i++ % 10000)));
}
BENCHMARK(BM_StdSetLookup);

void BM_DispatchNotify(benchmark::State& state) {
  testing::FakePlatform platform;
  testing::FakeKeyStore keys;
  auto app = std::make_shared<App>(platform, keys, ShellOptions{});
  const nlohmann::json args = {{"title", "New message"}, {"body", "Hello"}};
  for (auto _ : state) {
    Invocation inv;
    inv.name = "notify";
    inv.body = args;
    inv.resolver = std::make_shared<Resolver>([](Answer a) { benchmark::DoNotOptimize(a); });
    benchmark::DoNotOptimize(invoke_handler(app, std::move(inv)));
    if (platform.notifications.size() > 4096) platform.notifications.clear();
  }
  app->shutdown();
}
BENCHMARK(BM_DispatchNotify);

}  // namespace
