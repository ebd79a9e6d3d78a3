// The page-to-engine round trip through the real bridge: a page command handed to
// the shell's dispatcher (as the web view hands it over) until its answer reaches
// the page's resolver, on the embedded engine. "info" is one job on the network
// task; "send" writes a message to a contact (a second shell, paired by invite over
// loopback) and queues it. p50 and p99 in microseconds. Both shells live in a
// network namespace of the process's own with only loopback; without root the
// benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "bench_engine.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/commands.h"
#include "desktop/engine_adapter.h"
#include "desktop/testing/fake_keystore.h"
#include "desktop/testing/fake_platform.h"

namespace {

using namespace wxr::desktop;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One command's answer, waited for by the calling thread.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Answer answer;

  std::shared_ptr<Resolver> resolver() {
    return std::make_shared<Resolver>([this](Answer a) {
      std::lock_guard lk(m);
      answer = std::move(a);
      done = true;
      cv.notify_all();
    });
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return done; });
  }
};

// A whole application on the fake platform and keychain with the embedded engine
// (no STUN servers), driven as the page drives it.
struct PageShell {
  PageShell() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wxr-page-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    platform = std::make_unique<testing::FakePlatform>(root);
    app = std::make_shared<App>(*platform, keys, ShellOptions{});
    wxr::api::EngineOptions quiet;
    quiet.net.stun.servers.clear();
    install_engine_start(app->commands, bridge_parts, embedded_engine_factory(quiet));
  }
  ~PageShell() {
    app->release_engine(take_engine(*app));
    app->wait_for_releases(std::chrono::seconds(30));
    app->shutdown();
    std::filesystem::remove_all(root);
  }

  // The command's answer (an error as nothing), waiting for it.
  std::optional<Answer> command(std::string name, json body) {
    Waiter w;
    Invocation inv;
    inv.name = std::move(name);
    inv.body = std::move(body);
    inv.resolver = w.resolver();
    if (!invoke_handler(app, std::move(inv)) || !w.wait()) return std::nullopt;
    return w.answer;
  }
  // The engine's answer as JSON (the bridge hands over a text or the value), null on error.
  json request(std::string method, json params = json::object()) {
    auto a = command("engine_request", json{{"method", std::move(method)}, {"params", params}});
    if (!a || a->kind != Answer::Kind::Ok) return nullptr;
    return a->value.is_string() ? json::parse(a->value.get<std::string>(), nullptr, false)
                                : a->value;
  }

  std::filesystem::path root;
  testing::FakeKeyStore keys;
  std::unique_ptr<testing::FakePlatform> platform;
  std::shared_ptr<App> app;
};

// Two started shells, B a contact of A through A's invite; null without a namespace
// or when the pairing did not finish within 30 s.
struct Pair {
  PageShell a, b;
  std::string chat, ida;
  bool ok = false;
};

Pair* pair() {
  static std::unique_ptr<Pair> p = []() -> std::unique_ptr<Pair> {
    if (!wxr::bench::private_network()) return nullptr;
    auto made = std::make_unique<Pair>();
    for (PageShell* s : {&made->a, &made->b}) {
      auto started = s->command("engine_start", json::object());
      if (!started || started->kind != Answer::Kind::Ok) return nullptr;
    }
    made->ida = made->a.request("info").value("identity", "");
    const json inv = made->a.request("invite.create");
    made->chat = made->b.request("invite.redeem", {{"link", inv.value("link", "")}})
                     .value("chatId", "");
    for (const auto until = Clock::now() + std::chrono::seconds(30);
         Clock::now() < until && !made->ok;) {
      const json contacts = made->b.request("contacts");
      if (contacts.is_array()) {
        for (const json& c : contacts) made->ok = made->ok || c.value("online", false);
      }
      if (!made->ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return made->ok ? std::move(made) : nullptr;
  }();
  return p.get();
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Times one page request per iteration, from handing it over to its answer.
void round_trips(benchmark::State& state, PageShell& s, const std::string& method,
                 const json& params) {
  std::vector<double> us;
  us.reserve(1 << 16);
  const json body = {{"method", method}, {"params", params}};
  for (auto _ : state) {
    Waiter w;
    Invocation inv;
    inv.name = "engine_request";
    inv.body = body;
    inv.resolver = w.resolver();
    const auto t0 = Clock::now();
    invoke_handler(s.app, std::move(inv));
    if (!w.wait() || w.answer.kind != Answer::Kind::Ok) {
      return state.SkipWithError((method + " failed: " + w.answer.value.dump()).c_str());
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}

void BM_PageInfoRoundTrip(benchmark::State& state) {
  Pair* p = pair();
  if (!p) return state.SkipWithError("needs root for a network namespace, and a pairing");
  round_trips(state, p->b, "info", json::object());
}
BENCHMARK(BM_PageInfoRoundTrip)->UseRealTime();

void BM_PageSendRoundTrip(benchmark::State& state) {
  Pair* p = pair();
  if (!p) return state.SkipWithError("needs root for a network namespace, and a pairing");
  round_trips(state, p->b, "send", {{"conv", p->chat}, {"body", "hello A"}, {"peer", p->ida}});
}
BENCHMARK(BM_PageSendRoundTrip)->UseRealTime()->Iterations(300);

}  // namespace
