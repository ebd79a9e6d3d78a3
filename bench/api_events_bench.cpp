// Engine events: client events through the event pump and the listener thread to a
// listener (100,000 "message" events with 1 KiB bodies), beside a raw handoff of the
// same texts through a runtime queue to a task; the conversion alone per event; and
// the job round trip of Engine::call while a slow listener (1 ms per event) has
// 10,000 texts queued, beside the round trip with no listener. Engines run in a
// network namespace of this process's own; without root those two are skipped.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/engine.h"
#include "api/events_json.h"
#include "api/pump.h"
#include "transport/tests/netns.h"

namespace {

using namespace wxr;
using namespace std::chrono_literals;

constexpr std::size_t kEvents = 100'000;

ClientEvent message_event() {
  ClientEvent::Message m;
  m.conv.fill(1);
  m.from.fill(2);
  m.id.fill(3);
  m.body.assign(1024, 'm');
  return {std::move(m)};
}

// Counts what reaches it and wakes a waiter at a target.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  std::size_t n = 0;
  void add() {
    std::lock_guard lk(m);
    if (++n % 1024 == 0 || n >= kEvents) cv.notify_all();
  }
  void wait_for(std::size_t target) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return n >= target; });
  }
};

class CountingListener final : public api::EventListener {
 public:
  explicit CountingListener(std::shared_ptr<Counter> c) : c_(std::move(c)) {}
  void on_event(std::string) override { c_->add(); }

 private:
  std::shared_ptr<Counter> c_;
};

void BM_EventsToListener(benchmark::State& state) {
  runtime::Runtime rt;
  for (auto _ : state) {
    state.PauseTiming();
    auto counter = std::make_shared<Counter>();
    auto targets = std::make_shared<api::EventTargets>();
    targets->listener.listener =
        api::ThreadedListener::start(std::make_unique<CountingListener>(counter));
    auto [tx, rx] = runtime::make_unbounded<ClientEvent>(runtime::Notify(rt.executor()));
    std::vector<ClientEvent> events;
    events.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) events.push_back(message_event());
    state.ResumeTiming();
    rt.spawn(api::event_pump(std::move(rx),
                             api::PumpContext{targets, std::make_shared<api::Bridge>(), {}}));
    for (auto& e : events) tx.send(std::move(e));
    counter->wait_for(kEvents);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_EventsToListener)->Unit(benchmark::kMillisecond)->UseRealTime();

runtime::Task<void> count_texts(runtime::Receiver<std::string> rx, std::shared_ptr<Counter> c) {
  while (auto t = co_await rx.recv()) c->add();
}

void BM_RawHandoffOfTheSameTexts(benchmark::State& state) {
  runtime::Runtime rt;
  const std::string text =
      api::event_text(api::event_json(std::get<ClientEvent::Message>(message_event().v)));
  for (auto _ : state) {
    state.PauseTiming();
    auto counter = std::make_shared<Counter>();
    auto [tx, rx] = runtime::make_unbounded<std::string>(runtime::Notify(rt.executor()));
    std::vector<std::string> texts(kEvents, text);
    state.ResumeTiming();
    rt.spawn(count_texts(std::move(rx), counter));
    for (auto& t : texts) tx.send(std::move(t));
    counter->wait_for(kEvents);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_RawHandoffOfTheSameTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertMessageEvent(benchmark::State& state) {
  const ClientEvent e = message_event();
  const auto& m = std::get<ClientEvent::Message>(e.v);
  for (auto _ : state) benchmark::DoNotOptimize(api::event_text(api::event_json(m)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertMessageEvent);

// ---- Engine::call beside a slow listener ----

bool private_network() {
  static const bool ok = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && testing::loopback_up();
  return ok;
}

struct Profile {
  std::string dir;
  Profile() {
    std::string t = (std::filesystem::temp_directory_path() / "wxr-events-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Profile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

class SlowListener final : public api::EventListener {
 public:
  void on_event(std::string) override { std::this_thread::sleep_for(1ms); }
};

void call_round_trip(benchmark::State& state, bool slow_listener) {
  if (!private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  Profile p;
  api::EngineOptions o;
  o.net.stun.servers.clear();
  auto e = api::Engine::create(p.dir + "/p", Bytes(32, 7), "{}", std::move(o));
  if (!e) {
    state.SkipWithError(e.error().shown().c_str());
    return;
  }
  if (slow_listener) {
    (*e)->set_listener(std::make_unique<SlowListener>());
    (*e)->call([](Client& c, std::uint64_t now) {
      for (int i = 0; i < 10'000; ++i) c.note_progress(now, ByteArray<32>{}, "found");
    });
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize((*e)->call([](Client& c, std::uint64_t) { return c.id()[0]; }));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CallWithSlowListenerBacklog(benchmark::State& state) { call_round_trip(state, true); }
void BM_CallWithoutListener(benchmark::State& state) { call_round_trip(state, false); }
BENCHMARK(BM_CallWithSlowListenerBacklog)->UseRealTime();
BENCHMARK(BM_CallWithoutListener)->UseRealTime();

}  // namespace
