// The "ptt." methods over a fake engine on a real runtime, with a fake front-end on
// a loopback socket and a second member's channel sealing the packets it receives.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/wire.h"
#include "mesh/offline.h"
#include "mesh/offline_methods.h"
#include "mesh/tests/node_fixture.h"

namespace wxr::mesh {
namespace {

using api::Json;
using testing::eventually;

constexpr std::uint64_t kT = 1'700'000'000'000;
// Only the first byte of each id is set and the rest are zero, which is still enough to tell the
// two members apart in the 8 id bytes that the front-end receives.
const ByteArray<32> kMe{0xA1}, kB{0xB2};
const Id16 kConv{0x16, 0x01};

// A fake engine whose group keys the test can change between calls. Every read_keys call builds a
// new snapshot from the current fields, so a changed epoch, secret or admin shows up at the next
// read without touching copies handed out before.
class PttHost final : public OfflineHost {
 public:
  explicit PttHost(runtime::Executor ex) : ex_(std::move(ex)) {}
  ClientKeys read_keys() override {
    std::lock_guard lk(m);
    ClientKeys k;
    k.own_id = kMe;
    k.groups.emplace_back(kConv, OfflineGroup{epoch, Secret<32>(secret), admin, {kMe, kB}});
    return k;
  }
  bool ip_protect() override { return false; }
  std::vector<ScopeEntry> event_room_scopes() override { return {}; }
  void dial_nearby(const ByteArray<32>&, const SocketAddr&) override {}
  Id16 direct_conv(const ByteArray<32>&, const ByteArray<32>&) const override { return {}; }
  void emit(const Json& event) override {
    std::lock_guard lk(m);
    events.push_back(event);
  }
  runtime::Executor executor() const override { return ex_; }
  std::uint16_t engine_port() const override { return 40'000; }

  // Returns the events in the order they came, without the "ptt.tx" progress reports. The
  // "ptt.stats" events stay in, which the test relies on when it looks at the last two entries.
  std::vector<Json> floor_events() {
    std::lock_guard lk(m);
    std::vector<Json> out;
    for (const Json& e : events)
      if (e["type"] != "ptt.tx") out.push_back(e);
    return out;
  }

  // Guards the four fields below. Events can be emitted from the runtime's threads while the test
  // thread reads them.
  std::mutex m;
  std::uint64_t epoch = 1;
  ByteArray<32> secret{0x42};
  // Without an admin the own priority is 1; setting it to kMe raises it to 2.
  std::optional<ByteArray<32>> admin;
  std::vector<Json> events;

 private:
  runtime::Executor ex_;
};

// One engine on a runtime with a clock the test moves by hand. The runtime is declared before the
// host because members are built in order and the host takes its executor. The clock captures this
// fixture, so it must stay in place while the state can still ask for the time.
struct Fixture {
  runtime::Runtime rt;
  std::shared_ptr<Offline> state = std::make_shared<Offline>();
  std::shared_ptr<PttHost> host = std::make_shared<PttHost>(rt.executor());
  std::atomic<std::uint64_t> t{kT};
  Fixture() {
    state->clock = [this] { return t.load(); };
  }
  OfflineRef ref() const { return {state, host}; }
  // Turns success and failure alike into text, so one table can compare both.
  std::string ask(std::string_view method, const Json& params = Json::object()) {
    auto r = offline_dispatch(ref(), method, params);
    return r ? r->dump() : "error: " + r.error().shown();
  }
  // A failure is recorded and a null value is returned, so the test goes on to its next check
  // instead of stopping.
  Json call(std::string_view method, const Json& params = Json::object()) {
    auto r = offline_dispatch(ref(), method, params);
    EXPECT_TRUE(r) << method << ": " << r.error().shown();
    return r ? *r : Json();
  }
};

const Json kJoin = {{"conv", hex_lower(kConv)}};

// All cases share one fixture and none of them joins, so each starts without a session. Leaving
// then is no error, while pressing and releasing are. Id16{9} is well-formed hex, so it passes
// parsing and fails only at the group lookup.
TEST(PttMethods, Errors) {
  Fixture f;
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  } cases[] = {
      {"ptt.state", Json::object(), R"({"joined":false})"},
      {"ptt.leave", Json::object(), "{}"},
      {"ptt.press", Json::object(), "error: PTT_OFF: join a channel first"},
      {"ptt.release", Json::object(), "error: PTT_OFF: join a channel first"},
      {"ptt.join", Json::object(), "error: invalid argument: missing conv"},
      {"ptt.join", {{"conv", 5}}, "error: invalid argument: missing conv"},
      {"ptt.join", {{"conv", "xyz"}}, "error: invalid argument: hex: xyz"},
      {"ptt.join", {{"conv", hex_lower(Id16{9})}}, "error: NO_GROUP: not a member of this community"},
      {"ptt.nope", Json::object(), "error: UNKNOWN_METHOD: ptt.nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.ask(c.method, c.params), c.answer) << c.method;
}

TEST(PttMethods, JoinPressAudioReleaseAndRefresh) {
  Fixture f;
  const Json first = f.call("ptt.join", kJoin);
  EXPECT_EQ(first["admin"], false);
  const Json second = f.call("ptt.join", {{"conv", hex_lower(kConv)}, {"emergency", "true"}});
  // The second join replaces the first session and opens another port, so the front-end must use
  // the port from the latest answer.
  EXPECT_NE(first["port"], second["port"]);
  // A failed join keeps the session; "emergency" "true" is not true.
  EXPECT_EQ(f.ask("ptt.join", {{"conv", hex_lower(Id16{9})}}).rfind("error: NO_GROUP", 0), 0u);
  Json st = f.call("ptt.state");
  EXPECT_EQ(st["joined"], true);
  EXPECT_EQ(st["emergency"], false);
  EXPECT_EQ(st["holder"], nullptr);
  const auto port = second["port"].get<std::uint16_t>();

  // The fake front-end registers with a 9-byte datagram.
  asio::io_context io;
  asio::ip::udp::socket fe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::udp::endpoint engine(asio::ip::address_v4::loopback(), port);
  Bytes reg(9, 0);
  fe.send_to(asio::buffer(reg), engine);

  // B, holding the same group secret, talks; its audio reaches the front-end.
  Channel b(Secret<32>(ByteArray<32>{0x42}), as_bytes("umum"));
  std::array<std::uint8_t, 2'048> buf{};
  // Registration travels over UDP, so early packets may find no front-end address yet and the loop
  // has to resend. Each try takes a new sequence number, because a repeated one would be refused
  // as a replay. The 24 bytes are 8 of the sender's id, 4 of sequence, 8 of time and the 4 of
  // payload.
  ASSERT_TRUE(eventually([&] {
    static std::uint32_t seq = 0;
    ++seq;
    f.ref().on_ptt(b.seal(PttMsg{Bytes{1, 2, 3, 4}, kB, kT - 30, seq, PttKind::Audio, 1}), &kB);
    // An empty socket then returns an error at once, and the next try sends another packet instead
    // of blocking here.
    fe.non_blocking(true);
    std::error_code ec;
    asio::ip::udp::endpoint from;
    const std::size_t n = fe.receive_from(asio::buffer(buf), from, 0, ec);
    return !ec && n == 24 && from.port() == port;
  }));
  EXPECT_TRUE(std::ranges::equal(ByteView(buf.data(), 8), ByteView(kB).first(8)));
  st = f.call("ptt.state");
  EXPECT_EQ(st["holder"], hex_lower(kB));
  EXPECT_EQ(st["mine"], false);
  // Both members have priority 1, and a press does not take the floor from an equal talker.
  const Json refused = f.call("ptt.press");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["holder"], hex_lower(kB));

  // B goes silent: the ticker frees the floor and reports statistics.
  f.t += 1'501;
  // The clock is now one millisecond past the 1,500 ms of silence a holder is allowed. The ticker
  // runs on the runtime, so the test has to wait for it. The "free" event comes just before the
  // statistics.
  ASSERT_TRUE(eventually([&] {
    const auto ev = f.host->floor_events();
    return ev.size() >= 2 && ev[ev.size() - 2]["state"] == "free" &&
           ev.back()["type"] == "ptt.stats";
  }));
  // Every packet was stamped kT - 30 and received while the clock stood at kT, so every sample is
  // 30.
  EXPECT_EQ(f.host->floor_events().back()["netMedianMs"], 30);

  const Json granted = f.call("ptt.press");
  EXPECT_EQ(granted, Json({{"ok", true}, {"prio", 1}}));
  EXPECT_EQ(f.host->floor_events().back()["mine"], true);
  EXPECT_EQ(f.call("ptt.state")["mine"], true);
  EXPECT_EQ(f.call("ptt.release"), Json::object());
  EXPECT_EQ(f.host->floor_events().back()["state"], "free");
  const std::size_t n = f.host->floor_events().size();
  EXPECT_EQ(f.call("ptt.release"), Json::object());  // not holding: nothing
  EXPECT_EQ(f.host->floor_events().size(), n);

  // A new group epoch: new secret and admin; the session follows and stays joined.
  {
    // The lock must end with this block, since read_keys takes the same non-recursive mutex.
    std::lock_guard lk(f.host->m);
    f.host->epoch = 2;
    f.host->secret = ByteArray<32>{0x43};
    f.host->admin = kMe;
  }
  // The error concerns offline mode alone: the state read next already shows the new admin, so the
  // session does not depend on that mode being on.
  EXPECT_EQ(f.ask("offline.refresh"), "error: OFFLINE_OFF: offline mode is not on");
  st = f.call("ptt.state");
  EXPECT_EQ(st["joined"], true);
  EXPECT_EQ(st["admin"], true);
  EXPECT_EQ(st["prio"], 2);
  {
    std::lock_guard lk(f.state->ptt.m);
    EXPECT_EQ(f.state->ptt.value->core.channel.tag(),
              Channel(Secret<32>(ByteArray<32>{0x43}), as_bytes("umum")).tag());
    // The replaced channel starts with an empty replay table, so B's earlier sequence numbers are
    // forgotten.
    EXPECT_EQ(f.state->ptt.value->core.channel.senders(), 0u);
  }
  EXPECT_EQ(f.call("ptt.leave"), Json::object());
  EXPECT_EQ(f.ask("ptt.state"), R"({"joined":false})");
  EXPECT_EQ(f.ask("ptt.press"), "error: PTT_OFF: join a channel first");
}

}  // namespace
}  // namespace wxr::mesh
