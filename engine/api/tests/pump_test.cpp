/*
 * Checks where the pump sends each client event: to a typed target when its slot is filled, or to
 * the listener as JSON. The routing tests call pump_one directly on a PumpFixture, whose fakes
 * append to one shared Calls log while a Recorder stores the JSON texts, so each event's effect
 * can be read as a single string. The last test runs a real engine and swaps its listener during
 * delivery. There Seen is shared with the Recorder and outlives it, so its mutex and condition
 * variable let the test follow the listener up to its destruction.
 */
#include "api/pump.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/tests/engine_fixture.h"
#include "base/wire.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using namespace std::chrono_literals;

// One repeated byte makes peers easy to spot in the logs: id32(0xaa) shows as "aaaa" once cut to
// four hex digits.
ByteArray<32> id32(std::uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return a;
}

// What a listener saw, shared with the test.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::string> threads;
  // Set by the Recorder's destructor, so it tells that the slot's owner has really dropped the
  // listener.
  bool released = false;

  // The predicate runs with m held, so it must read the fields directly; calling snapshot() in it
  // would lock m a second time. Gives the predicate's last value, hence false after 15 s without
  // success.
  bool wait(const std::function<bool()>& until) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 15s, until);
  }
  // Copies under the lock, for use while a listener may still be appending.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(m);
    return texts;
  }
};

class Recorder final : public EventListener {
 public:
  explicit Recorder(std::shared_ptr<Seen> s, std::chrono::milliseconds delay = 0ms)
      : s_(std::move(s)), delay_(delay) {}
  // The lock ends with the destructor body, before s_ lets go of its reference, so the mutex is
  // still alive when it is unlocked.
  ~Recorder() override {
    std::lock_guard lk(s_->m);
    s_->released = true;
    s_->cv.notify_all();
  }
  void on_event(std::string json) override {
    // The delay comes before the lock, so a slow listener does not keep the test from reading Seen
    // meanwhile.
    std::this_thread::sleep_for(delay_);
    // Linux thread names take at most 16 bytes with the terminating null.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lk(s_->m);
    s_->texts.push_back(std::move(json));
    s_->threads.emplace_back(name);
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Seen> s_;
  std::chrono::milliseconds delay_;
};

// ---- Routing, with fakes behind the slots ----

struct Calls {
  std::vector<std::string> log;
};

// Logs whether the ms it is given has reached 5000. As made_ lies 5 s back, a time counted from
// created() gives "late", while one counted from the start of the test would give "early".
class FakeEdge final : public EdgeNet {
 public:
  explicit FakeEdge(Calls& c) : c_(c) {}
  runtime::Clock::time_point created() const override { return made_; }
  void link_closed(std::uint64_t ms, std::string_view peer) override {
    c_.log.push_back("edge.closed " + std::string(peer.substr(0, 4)) +
                     (ms >= 5000 ? " late" : " early"));
  }
  void on_frame(std::uint64_t ms, std::string_view peer, ByteView f) override {
    c_.log.push_back("edge.frame " + std::string(peer.substr(0, 4)) + " " + hex_lower(f) +
                     (ms >= 5000 ? " late" : " early"));
  }
  void flush() override { c_.log.push_back("edge.flush"); }

 private:
  Calls& c_;
  runtime::Clock::time_point made_ = runtime::Clock::now() - 5s;
};

// A neighbour also counts as a known peer here, so setting nbr alone makes both queries true for
// it.
class FakeSwarm final : public SwarmNet {
 public:
  FakeSwarm(Calls& c, std::string name, std::optional<ByteArray<32>> peer)
      : c_(c), name_(std::move(name)), peer_(peer) {}
  bool has_peer(const ByteArray<32>& p) const override { return peer_ == p || nbr == p; }
  bool is_neighbour(const ByteArray<32>& p) const override { return nbr == p; }
  void on_frame(const ByteArray<32>&, ByteView f) override {
    c_.log.push_back("swarm " + name_ + " " + hex_lower(f));
  }

 private:
  Calls& c_;
  std::string name_;
  std::optional<ByteArray<32>> peer_;

 public:
  std::optional<ByteArray<32>> nbr;  // a current neighbour (also in the peer index)
};

class FakeMeet final : public MeetMedia {
 public:
  explicit FakeMeet(Calls& c) : c_(c) {}
  void on_datagram(const udp::Poster<Client>&, const ByteArray<32>&, ByteView d) override {
    c_.log.push_back("meet " + hex_lower(d));
  }

 private:
  Calls& c_;
};

class FakeProxy final : public MediaProxy {
 public:
  explicit FakeProxy(Calls& c) : c_(c) {}
  void deliver(ByteView d) override { c_.log.push_back("proxy " + hex_lower(d)); }

 private:
  Calls& c_;
};

// The payload is logged as text in quotes, so an empty one still shows, as ''.
class FakePtt final : public PushToTalk {
 public:
  explicit FakePtt(Calls& c) : c_(c) {}
  void on_ptt(ListenerSlot&, const ByteArray<32>& peer, ByteView payload) override {
    c_.log.push_back("ptt " + hex_lower(ByteView(peer).first(2)) + " '" +
                     std::string(payload.begin(), payload.end()) + "'");
  }

 private:
  Calls& c_;
};

struct PumpFixture {
  // Declared before ctx and so destroyed after it: the fakes held by ctx keep references to this
  // log.
  Calls calls;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  PumpContext ctx{std::make_shared<EventTargets>(), std::make_shared<Bridge>(), {}};

  PumpFixture() { ctx.targets->listener.listener = std::make_unique<Recorder>(seen); }
  // Two swarms are open and only "b" knows a peer, 0xbb, so a swarm frame from anyone else has no
  // single match. The proxy is keyed by 0xaa, the sender that datagram() uses.
  void fill() {
    auto& t = *ctx.targets;
    t.edge.value = std::make_shared<FakeEdge>(calls);
    t.swarms.value["a"] = std::make_shared<FakeSwarm>(calls, "a", std::nullopt);
    t.swarms.value["b"] = std::make_shared<FakeSwarm>(calls, "b", id32(0xbb));
    t.meet.value = std::make_shared<FakeMeet>(calls);
    t.proxies.value[id32(0xaa)] = std::make_shared<FakeProxy>(calls);
    t.ptt.value = std::make_shared<FakePtt>(calls);
  }
  // The types of the JSON events one event gave, then what the targets were handed.
  std::string run(ClientEvent e) {
    const std::size_t before = seen->texts.size();
    const std::size_t calls_before = calls.log.size();
    pump_one(ctx, std::move(e));
    std::string out;
    for (std::size_t i = before; i < seen->texts.size(); ++i) {
      out += "json " + Json::parse(seen->texts[i])["type"].get<std::string>();
    }
    for (std::size_t i = calls_before; i < calls.log.size(); ++i) {
      out += (out.empty() ? "" : ", ") + calls.log[i];
    }
    return out.empty() ? "nothing" : out;
  }
};

ClientEvent meet(ByteArray<32> peer, Bytes data) {
  return {ClientEvent::Meet{peer, std::move(data), true}};
}
// The sender is fixed to 0xaa, the peer whose proxy fill() installs.
ClientEvent datagram(Bytes data) { return {ClientEvent::Datagram{id32(0xaa), std::move(data)}}; }

// Each case runs against two fixtures that live through the whole table, so the counters checked
// at the end are totals over all rows. An edge frame falls back to JSON when the edge slot is
// empty, whereas a swarm frame or a datagram without a target gives nothing.
TEST(EventPump, RoutesEachKindToItsTargetOrToJson) {
  const ByteArray<32> a = id32(0xaa), b = id32(0xbb), c = id32(0xcc);
  struct Case {
    const char* what;
    std::function<ClientEvent()> event;  // events are move-only
    std::string bare;                    // with every slot empty
    std::string filled;                  // with a fake in every slot
  };
  const Case cases[] = {
      {"meet, empty", [=] { return ClientEvent(meet(a, {})); }, "json meet", "json meet"},
      {"meet, edge frame",
       [=] {
         return ClientEvent(meet(a, {9, 1}));
       },
       "json meet", "edge.frame aaaa 0901 late, edge.flush"},
      {"meet, swarm frame, peer in b",
       [=] {
         return ClientEvent(meet(b, {10, 2}));
       },
       "nothing", "swarm b 0a02"},
      {"meet, swarm frame, peer nowhere (two open: dropped, counted)",
       [=] {
         return ClientEvent(meet(c, {10, 3}));
       },
       "nothing", "nothing"},
      {"meet, other byte", [=] { return ClientEvent(meet(a, {11})); }, "json meet", "json meet"},
      {"datagram P", [=] { return ClientEvent(datagram({'P'})); }, "nothing", "ptt aaaa ''"},
      {"datagram Px",
       [=] {
         // The leading 'P' only selects the target and is stripped, so "Px" arrives as 'x'. Other
         // datagrams reach the proxy whole: 'Q', 1 is logged as 5101.
         return ClientEvent(datagram({'P', 'x'}));
       },
       "nothing", "ptt aaaa 'x'"},
      {"datagram empty", [=] { return ClientEvent(datagram({})); }, "nothing", "proxy "},
      {"datagram other",
       [=] {
         return ClientEvent(datagram({'Q', 1}));
       },
       "nothing", "proxy 5101"},
      {"meet media",
       [=] {
         return ClientEvent{ClientEvent::MeetMedia{a, {1, 2}}};
       },
       "nothing", "meet 0102"},
      {"disconnected", [=] { return ClientEvent{ClientEvent::Disconnected{b}}; },
       "json disconnected", "json disconnected, edge.closed bbbb late, edge.flush"},
      {"any other kind", [=] { return ClientEvent{ClientEvent::Account{}}; }, "json account",
       "json account"},
  };
  PumpFixture bare, filled;
  filled.fill();
  std::uint64_t json = 0;
  for (const Case& k : cases) {
    EXPECT_EQ(bare.run(k.event()), k.bare) << k.what;
    EXPECT_EQ(filled.run(k.event()), k.filled) << k.what;
    // Adds one for each row whose filled result has JSON: four in this table (empty meet, other
    // byte, disconnected, account).
    json += k.filled.find("json") != std::string::npos;
  }
  EXPECT_EQ(filled.ctx.bridge->events.load(), json) << "only JSON deliveries count";
  // The one frame is that from 0xcc, which neither of the two swarms knows.
  EXPECT_EQ(filled.ctx.targets->unrouted.load(), 1u);
  // With no swarm open both swarm frames are counted; the datagrams and meet media that found no
  // target are not.
  EXPECT_EQ(bare.ctx.targets->unrouted.load(), 2u);
  EXPECT_EQ(filled.seen->texts.size(), json);
}

// A swarm frame goes to the swarm that has the sender as a neighbour, else the only
// one that knows it, else the only open one; otherwise it is dropped and counted.
TEST(EventPump, SwarmFramesGoByNeighbourThenPeerIndexThenTheOnlySwarm) {
  // p is known to both swarms, q becomes a neighbour of b, and r stays unknown.
  const ByteArray<32> p = id32(0x11), q = id32(0x22), r = id32(0x33);
  PumpFixture f;
  auto& swarms = f.ctx.targets->swarms.value;
  auto a = std::make_shared<FakeSwarm>(f.calls, "a", p);  // knows p
  auto b = std::make_shared<FakeSwarm>(f.calls, "b", p);  // knows p, neighbours q
  b->nbr = q;
  swarms["only"] = a;
  EXPECT_EQ(f.run(meet(r, {10, 1})), "swarm a 0a01");  // the only open swarm
  swarms["b"] = b;
  EXPECT_EQ(f.run(meet(q, {10, 2})), "swarm b 0a02");  // neighbour
  EXPECT_EQ(f.run(meet(p, {10, 3})), "nothing");       // two know it, none neighbours
  // This replaces q as b's neighbour. Both swarms still know p, so the neighbour rule alone
  // settles the next frame.
  b->nbr = p;
  EXPECT_EQ(f.run(meet(p, {10, 4})), "swarm b 0a04");  // a shared index entry: by neighbour
  EXPECT_EQ(f.run(meet(r, {10, 5})), "nothing");
  EXPECT_EQ(f.ctx.targets->unrouted.load(), 2u);
}

// The event counter follows deliveries to a listener, not events pumped: an Account event gives
// JSON elsewhere, but here nobody receives it.
TEST(EventPump, WithoutAListenerNothingIsCounted) {
  PumpFixture f;
  f.ctx.targets->listener.listener.reset();
  pump_one(f.ctx, {ClientEvent::Account{}});
  EXPECT_EQ(f.ctx.bridge->events.load(), 0u);
}

// ---- The listener slot of a running engine ----

// Queues n connect-progress events; each batch is told apart by its "ms" offset.
void queue_progress(Engine& e, std::size_t n, std::uint64_t offset_ms) {
  static constexpr std::string_view kStages[] = {
      "found", "ports", "direct", "waiting", "blocked", "relay", "connected", "connected_relay"};
  e.call([n, offset_ms](Client& c, std::uint64_t now) {
    // Moves the start of progress back by offset_ms, times 1000 because the client's clock is in
    // microseconds. An offset of 1'000'000 thus makes the reported "ms" at least 1'000'000.
    c.set_progress_start(now - offset_ms * 1000);
    // With n = 8 each stage is noted once, in table order, which is the order the test expects
    // back.
    for (std::size_t i = 0; i < n; ++i) c.note_progress(now, id32(1), kStages[i % 8]);
  });
}

// (stage, ms >= offset) of the connect-progress texts.
std::vector<std::string> progress_of(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    const Json j = Json::parse(t);
    if (j["type"] != "connectProgress") continue;
    out.push_back(j["stage"].get<std::string>() +
                  (j["ms"].get<std::uint64_t>() >= 1'000'000 ? "+" : ""));
  }
  return out;
}

TEST(EventPump, ListenersGetQueuedEventsOnceAndAReplacedOneIsReleased) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    // Queued with no listener set, these events must be kept and handed to the first one.
    queue_progress(**e, 8, 0);  // before any listener
    auto first = std::make_shared<Seen>();
    (*e)->set_listener(std::make_unique<Recorder>(first, 30ms));
    const std::vector<std::string> batch_a = {"found",   "ports", "direct",    "waiting",
                                              "blocked", "relay", "connected", "connected_relay"};
    std::vector<std::string> batch_b;
    for (const auto& s : batch_a) batch_b.push_back(s + "+");

    // The slow first listener still holds texts when it is replaced.
    f.expect(first->wait([&] { return !first->texts.empty(); }), "first listener got nothing");
    auto second = std::make_shared<Seen>();
    (*e)->set_listener(std::make_unique<Recorder>(second));
    // Queued after the replacement, so this batch belongs to the second listener alone.
    queue_progress(**e, 8, 1'000'000);
    // Waiting for the release first means the old listener can receive nothing more, so its list
    // is final when compared. It must hold all of the first batch, including texts still due when
    // it was replaced.
    f.expect(first->wait([&] { return first->released; }), "the replaced listener lives on");
    f.eq(progress_of(first->snapshot()), batch_a, "first listener");
    f.expect(second->wait([&] { return progress_of(second->texts).size() >= 8; }),
             "second listener short");
    std::this_thread::sleep_for(100ms);  // room for a wrong extra delivery
    f.eq(progress_of(second->snapshot()), batch_b, "second listener");
    for (const auto* s : {first.get(), second.get()}) {
      for (const auto& name : s->threads) f.eq(name, std::string("wxr-events"), "thread name");
    }
    const auto stats = Json::parse(*(*e)->request("bridge.stats", ""));
    // Two batches of eight make 16; a lower bound is used because other events count too.
    f.expect(stats["events"].get<std::uint64_t>() >= 16, "events counted: " + stats.dump());

    // Drops the test's hold on the engine; the second Recorder must then be destroyed, which its
    // Seen reports.
    e->reset();
    f.expect(second->wait([&] { return second->released; }), "engine release frees the listener");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
