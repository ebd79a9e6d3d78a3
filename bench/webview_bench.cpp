// The web-view platform's channel between page and native side, under a real X
// server (Xvfb): command round trips, raw batches from the page, channel messages and
// events to the page, next to a bare script evaluation as the anchor. Needs DISPLAY;
// without it the program says so and ends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "desktop/platform/gtk_shell.h"

namespace {

using namespace wxr;
using Json = nlohmann::json;

platform::GtkShell* g_shell = nullptr;
std::shared_ptr<desktop::Channel> g_ping;

// Runs an async function body in the page and waits for its JSON value.
Json page(const std::string& body) {
  auto done = std::make_shared<std::promise<Json>>();
  auto fut = done->get_future();
  g_shell->post([body, done] {
    webkit_web_view_call_async_javascript_function(
        g_shell->view(), body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          auto* d = static_cast<std::shared_ptr<std::promise<Json>>*>(p);
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                              res, nullptr);
          Json out;
          if (v && !jsc_value_is_undefined(v)) {
            char* t = jsc_value_to_json(v, 0);
            out = Json::parse(t ? t : "null", nullptr, false);
            g_free(t);
          }
          if (v) g_object_unref(v);
          (*d)->set_value(out);
          delete d;
        },
        new std::shared_ptr<std::promise<Json>>(done));
  });
  return fut.get();
}

// Page side: 500 calls of `call` (a JS expression awaiting one call) in groups of 25.
// The page's clock ticks in whole milliseconds, so p50 and p99 are of the groups'
// mean call times, in microseconds.
void round_trips(benchmark::State& state, const std::string& setup, const std::string& call) {
  for (auto _ : state) {
    Json r = page(setup + R"(
      const t = []; const start = performance.now();
      for (let g = 0; g < 20; g++) {
        const a = performance.now();
        for (let i = 0; i < 25; i++) { )" +
                  call + R"(; }
        t.push((performance.now() - a) / 25);
      }
      const total = performance.now() - start;
      t.sort((x, y) => x - y);
      return [t[10] * 1000, t[19] * 1000, total];)");
    state.counters["p50_us"] = r[0].get<double>();
    state.counters["p99_us"] = r[1].get<double>();
    state.SetIterationTime(r[2].get<double>() / 1000);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_EvaluateAnchor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(page("return 1"));
}
BENCHMARK(BM_EvaluateAnchor)->Unit(benchmark::kMicrosecond);

void BM_CommandJson(benchmark::State& state) {
  round_trips(state, "", "await wexmor.invoke('noop', {})");
}
BENCHMARK(BM_CommandJson)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CommandRaw1133(benchmark::State& state) {
  round_trips(state, "const b = new Uint8Array(1133);",
              "await wexmor.invoke('raw', b, {headers: {'x-id': '1'}})");
}
BENCHMARK(BM_CommandRaw1133)->UseManualTime()->Unit(benchmark::kMillisecond);

// Page to native: raw calls of 32 length-prefixed records of 1,133 bytes.
void BM_PageToNativeBatches(benchmark::State& state) {
  for (auto _ : state) {
    Json r = page(R"(
      const b = new Uint8Array(32 * 1135);
      for (let i = 0; i < 32; i++) { b[i * 1135] = 1133 >> 8; b[i * 1135 + 1] = 1133 & 255; }
      const a = performance.now();
      for (let i = 0; i < 300; i++) await wexmor.invoke('raw', b, {headers: {'x-id': '1'}});
      return performance.now() - a;)");
    state.SetIterationTime(r.get<double>() / 1000);
  }
  state.counters["datagrams_per_s"] =
      benchmark::Counter(double(state.iterations() * 300 * 32), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PageToNativeBatches)->UseManualTime()->Unit(benchmark::kMillisecond);

// Native to page: 20,000 channel messages of 1,133 bytes as fast as they can be sent.
void BM_ChannelToPage(benchmark::State& state) {
  for (auto _ : state) {
    Json r = page(R"(
      let n = 0;
      const done = new Promise(ok => {
        const ch = new wexmor.Channel(() => { if (++n === 20000) ok(); });
        wexmor.invoke('flood', {ch, count: 20000, size: 1133});
      });
      const a = performance.now(); await done;
      return performance.now() - a;)");
    state.SetIterationTime(r.get<double>() / 1000);
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(double(state.iterations() * 20000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelToPage)->UseManualTime()->Unit(benchmark::kMillisecond);

// One channel message at a time, answered by the page with an "ack" command: the
// round trip on the native clock (channel to the page, then a command back).
std::mutex g_ack_mu;
std::condition_variable g_ack_cv;
int g_acks = 0;

void BM_ChannelPingAck(benchmark::State& state) {
  page(R"(window.pingCh = new wexmor.Channel(() => wexmor.invoke('ack', {}));
          await wexmor.invoke('keep', {ch: pingCh}); return true)");
  std::uint8_t msg[1133] = {};
  for (auto _ : state) {
    std::unique_lock lock(g_ack_mu);
    int before = g_acks;
    g_ping->send(msg);
    g_ack_cv.wait(lock, [&] { return g_acks != before; });
  }
}
BENCHMARK(BM_ChannelPingAck)->Unit(benchmark::kMicrosecond);

void BM_EngineEvents200(benchmark::State& state) {
  for (auto _ : state) {
    Json r = page(R"(
      let n = 0;
      const done = new Promise(ok => { const off = wexmor.listen('engine', () => {
        if (++n === 20000) { off(); ok(); } }); });
      const a = performance.now(); wexmor.invoke('events', {count: 20000}); await done;
      return performance.now() - a;)");
    state.SetIterationTime(r.get<double>() / 1000);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(double(state.iterations() * 20000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineEvents200)->UseManualTime()->Unit(benchmark::kMillisecond);

class BenchShell final : public desktop::ShellHandler {
 public:
  explicit BenchShell(int argc, char** argv) : argc_(argc), argv_(argv) {}
  std::expected<void, std::string> on_setup() override {
    std::thread([this] {
      while (page("return typeof wexmor === 'object' && document.readyState === 'complete'") !=
             Json(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      benchmark::Initialize(&argc_, argv_);
      benchmark::RunSpecifiedBenchmarks();
      g_shell->exit(0);
    }).detach();
    return {};
  }
  bool on_command(desktop::Invocation inv) override {
    auto& r = *inv.resolver;
    if (inv.name == "noop" || inv.name == "raw") {
      r.ok(nullptr);
    } else if (inv.name == "keep") {
      g_ping = g_shell->channel(std::get<Json>(inv.body)["ch"]);
      r.ok(nullptr);
    } else if (inv.name == "ack") {
      {
        std::lock_guard lock(g_ack_mu);
        ++g_acks;
      }
      g_ack_cv.notify_all();
      r.ok(nullptr);
    } else if (inv.name == "flood") {
      auto& a = std::get<Json>(inv.body);
      auto ch = g_shell->channel(a["ch"]);
      int count = a["count"], size = a["size"];
      std::thread([ch, count, size] {
        Bytes m(static_cast<std::size_t>(size));
        for (int i = 0; i < count; ++i) ch->send(m);
      }).detach();
      r.ok(nullptr);
    } else if (inv.name == "events") {
      int count = std::get<Json>(inv.body)["count"];
      std::thread([count] {
        Json payload = {{"type", "message"}, {"text", std::string(160, 'x')}};
        for (int i = 0; i < count; ++i) g_shell->emit("engine", payload);
      }).detach();
      r.ok(nullptr);
    } else {
      return false;
    }
    return true;
  }
  bool on_window_event(const desktop::WindowEvent&) override { return true; }
  void on_menu_event(std::string_view) override {}
  bool on_exit_requested(std::optional<int>) override { return true; }
  void on_deep_link(std::string_view) override {}
  void on_second_instance(std::vector<std::string>, std::string) override {}

 private:
  int argc_;
  char** argv_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!g_getenv("DISPLAY")) {
    std::printf("webview_bench: needs an X server (run it under Xvfb); skipped\n");
    return 0;
  }
  platform::PlatformConfig cfg;
  cfg.app_id = "org.wexmor.webviewbench";
  cfg.asset = [](std::string_view name) -> std::optional<platform::PlatformConfig::Asset> {
    if (name != "index.html") return std::nullopt;
    std::string html = "<!doctype html><title>bench</title>";
    return platform::PlatformConfig::Asset{Bytes(html.begin(), html.end()), "text/html", ""};
  };
  // Only the program's own name reaches the application; benchmark flags stay ours.
  auto p = platform::make_gtk_platform(cfg, 1, argv);
  g_shell = static_cast<platform::GtkShell*>(p.get());
  BenchShell shell(argc, argv);
  return p->run(shell);
}
