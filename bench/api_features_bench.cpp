// The feature methods over large histories: building the search index (a job that
// holds the network task) at 10,000 and 100,000 messages while datagrams arrive at
// a steady rate, with the datagrams the full receive queue dropped; "poll.tally"'s
// first call on a conversation of 10,000 messages against its later calls; and
// "location.live" over 10,000 entries. Engines run in a namespace of the process's
// own; without root these benchmarks are skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/engine.h"
#include "api/features_search.h"
#include "base/wire.h"
#include "bench_engine.h"

namespace {

using wxr::api::Engine;
using wxr::api::Json;

struct Shared {
  wxr::bench::Profile profile;
  std::shared_ptr<Engine> engine;
};

Engine* engine_or_skip(benchmark::State& state) {
  if (!wxr::bench::private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return nullptr;
  }
  // Destroyed at exit: the engine first, then its profile directory.
  static Shared* s = [] {
    static Shared shared;
    auto* sh = &shared;
    wxr::api::EngineOptions o;
    o.net.stun.servers.clear();
    auto e = Engine::create(sh->profile.dir + "/p", wxr::Bytes(32, 7), R"({"ipHideDefault":"off"})",
                            std::move(o));
    if (e) sh->engine = std::move(*e);
    return sh;
  }();
  if (!s->engine) state.SkipWithError("engine did not start");
  return s->engine.get();
}

wxr::ConvId conv_id(std::uint32_t n) {
  wxr::ConvId c{};
  c[0] = 0xBE;
  c[1] = static_cast<std::uint8_t>(n);
  c[2] = static_cast<std::uint8_t>(n >> 8);
  return c;
}

wxr::Entry make_entry(std::uint32_t n, std::uint8_t author, const std::string& body) {
  wxr::Entry e;
  e.body.assign(body.begin(), body.end());
  for (std::size_t i = 0; i < 4; ++i) e.message_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  e.message_id[15] = 0x5A;
  e.sender.fill(author);
  e.counter = n + 1;
  e.time_ms = 1'700'000'000'000 + n;
  return e;
}

// Replaces the engine's logs with `count` text messages in 100 conversations (in
// memory only: the index reads the logs, never the store).
void fill_texts(Engine& e, std::size_t count) {
  e.call([count](wxr::Client& c, std::uint64_t) {
    c.tables().logs.clear();
    static const char* kWords[] = {"meet",   "lunch",  "tomorrow", "photo",   "train",  "budget",
                                   "coffee", "review", "alpha",    "release", "garden", "music"};
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string text = std::string(kWords[i % 12]) + " " + kWords[(i / 12) % 12] +
                               " note " + std::to_string(i % 997);
      const Json body = {{"t", "text"}, {"text", text}};
      (void)c.tables().logs[conv_id(i % 100)].append(make_entry(i, 1 + i % 3, body.dump()));
    }
  });
}

// Sends 200-byte datagrams to the engine's port, 20 every millisecond (20,000 a
// second), until destroyed; counts what left.
class SteadySender {
 public:
  explicit SteadySender(std::uint16_t port) {
    thread_ = std::thread([this, port] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const char junk[200] = {};
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        for (int i = 0; i < 20; ++i) {
          if (::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
            sent_.fetch_add(1);
          }
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  ~SteadySender() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
  }
  [[nodiscard]] std::uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// build_index as "search" runs it, while 20,000 datagrams a second arrive: "sent",
// "received" (taken from the socket) and "dropped" (of those, at the full receive
// queue); the rest the kernel dropped at the socket's buffer.
void BM_BuildIndex(benchmark::State& state) {
  Engine* e = engine_or_skip(state);
  if (!e) return;
  fill_texts(*e, static_cast<std::size_t>(state.range(0)));
  const auto& recv = *e->net_stats().recv;
  const std::uint64_t dropped0 = recv.dropped.load();
  const std::uint64_t received0 = recv.received.load();
  SteadySender sender(e->port());
  for (auto _ : state) {
    auto index =
        e->call([](wxr::Client& c, std::uint64_t) { return wxr::api::features::build_index(c); });
    benchmark::DoNotOptimize(index.size());
  }
  sender.stop();
  // What the socket still holds reaches the queue once the task runs again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  state.counters["sent"] = static_cast<double>(sender.sent());
  state.counters["dropped"] = static_cast<double>(recv.dropped.load() - dropped0);
  state.counters["received"] = static_cast<double>(recv.received.load() - received0);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildIndex)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One conversation of 10,000 messages: a poll, 5,000 votes by 500 voters, texts.
const wxr::ConvId kPollConv = conv_id(7000);
std::string poll_hex() { return wxr::hex_lower(make_entry(0, 1, "").message_id); }

void fill_poll(Engine& e) {
  e.call([](wxr::Client& c, std::uint64_t) {
    c.tables().logs.clear();
    wxr::ConversationLog& log = c.tables().logs[kPollConv];
    std::vector<wxr::Identity32> members;
    for (int v = 0; v < 500; ++v) {
      wxr::Identity32 id{};
      id.fill(static_cast<std::uint8_t>(1 + v % 250));
      id[0] = static_cast<std::uint8_t>(v / 250);
      members.push_back(id);
    }
    log.set_members(members);
    const Json poll = {{"t", "poll"}, {"q", "Where to?"}, {"o", {"north", "south", "east"}}};
    (void)log.append(make_entry(0, 1, poll.dump()));
    for (std::uint32_t i = 1; i < 10'000; ++i) {
      wxr::Entry x =
          i % 2
              ? make_entry(i, 1, Json({{"t", "vote"}, {"poll", poll_hex()}, {"c", {i % 3}}}).dump())
              : make_entry(i, 1, Json({{"t", "text"}, {"text", "chatter"}}).dump());
      x.sender = members[i % 500];
      (void)log.append(x);
    }
  });
}

const std::string kTallyParams = [] {
  return Json({{"conv", wxr::hex_lower(kPollConv)}, {"poll", poll_hex()}}).dump();
}();

// The first call scans every message: 257 tallies of unknown polls first empty
// the poll table.
void BM_PollTallyFirst(benchmark::State& state) {
  Engine* e = engine_or_skip(state);
  if (!e) return;
  fill_poll(*e);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 257; ++i) {
      wxr::ByteArray<16> other{};
      other[0] = 0xEE;
      other[1] = static_cast<std::uint8_t>(i);
      other[2] = static_cast<std::uint8_t>(i >> 8);
      (void)e->request(
          "poll.tally",
          Json({{"conv", wxr::hex_lower(conv_id(9999))}, {"poll", wxr::hex_lower(other)}}).dump());
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(e->request("poll.tally", kTallyParams));
  }
}
BENCHMARK(BM_PollTallyFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

// Later calls skip the messages already seen.
void BM_PollTallyLater(benchmark::State& state) {
  Engine* e = engine_or_skip(state);
  if (!e) return;
  fill_poll(*e);
  (void)e->request("poll.tally", kTallyParams);
  for (auto _ : state) benchmark::DoNotOptimize(e->request("poll.tally", kTallyParams));
}
BENCHMARK(BM_PollTallyLater)->Unit(benchmark::kMillisecond)->UseRealTime();

// "location.live" over 10,000 entries: 100 tracks of 100 reports each.
void BM_LocationLive(benchmark::State& state) {
  Engine* e = engine_or_skip(state);
  if (!e) return;
  const std::uint64_t now = e->now_ms();
  const wxr::ConvId conv = conv_id(8000);
  e->call([now, conv](wxr::Client& c, std::uint64_t) {
    c.tables().logs.clear();
    wxr::ConversationLog& log = c.tables().logs[conv];
    for (std::uint32_t i = 0; i < 10'000; ++i) {
      const std::uint32_t track = i % 100, seq = i / 100;
      Json live = {{"id", "track-" + std::to_string(track)}, {"seq", seq}};
      if (seq == 0) live["win"] = 3600;
      const Json body = {{"t", "loc"}, {"lat", 48.1 + seq * 1e-4}, {"lon", 11.5}, {"live", live}};
      wxr::Entry x = make_entry(i, static_cast<std::uint8_t>(1 + track), body.dump());
      x.time_ms = now - 600'000 + i * 50;
      (void)log.append(x);
    }
  });
  const std::string params = Json({{"conv", wxr::hex_lower(conv)}}).dump();
  for (auto _ : state) benchmark::DoNotOptimize(e->request("location.live", params));
}
BENCHMARK(BM_LocationLive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
