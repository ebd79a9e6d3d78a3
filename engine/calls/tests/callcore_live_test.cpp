/*
 * Sends JSON requests for the live.swarm and live.edge methods through CallCore::dispatch, then
 * looks behind each answer at the swarm or edge node that core.live() holds. Only the two open
 * methods are given a context with the executor, poster and event sink; the later requests find
 * what an earlier open stored, so order matters within a test. Frames that the engine sends wait
 * in the recording poster until a test runs it against a media client. Errors are compared as
 * text, and a failed request is also checked for having changed nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/hex.h"
#include "calls/callcore.h"
#include "calls/testing/edgesim.h"
#include "calls/testing/media_fakes.h"
#include "calls/tests/chain_fixture.h"
#include "calls/util.h"
#include "transport/udp.h"

namespace wxr::calls {
namespace {

using callcore::Json;

// The byte n repeated, as lower-case hex: hex_of(7) is "07" 32 times, 64 digits, which is the form
// of the ids, keys and seeds used here.
std::string hex_of(std::uint8_t n, std::size_t bytes = 32) { return hex_lower(Bytes(bytes, n)); }

class LiveMethods : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so core goes first while the runtime, the poster and
  // the event list it was given still exist.
  runtime::Runtime rt{"live-test"};
  std::shared_ptr<testing::RecordingPoster> poster = std::make_shared<testing::RecordingPoster>();
  std::vector<std::string> events;
  CallCore core;

  // The default id 0x42 is relied on later: the edge configuration must report it, and the host's
  // replies are matched against it.
  callcore::Context ctx(std::uint8_t me = 0x42) {
    callcore::Context c;
    c.me.fill(me);
    c.executor = rt.executor();
    c.poster = poster;
    c.emit = [this](std::string e) { events.push_back(std::move(e)); };
    c.ticker = false;
    return c;
  }
  // The answer's JSON, or the error as "CODE: message".
  Json ask(std::string_view method, Json params, bool with_ctx = false) {
    // Without a context dispatch gets nullopt, which is enough for every method but the two opens.
    auto r = core.dispatch(method, std::move(params),
                           with_ctx ? std::optional(ctx()) : std::nullopt);
    if (r) return *r;
    return r.error().code + ": " + r.error().text;
  }
  // No role is given, and that makes a viewer, which needs hostSigPub. Fields in extra overwrite
  // the defaults of the same name.
  Json open_viewer(std::string id, Json extra = Json::object()) {
    Json p{{"meetingId", id}, {"hostSigPub", hex_of(1)}};
    p.update(extra);
    return ask("live.swarm.open", p, true);
  }
  // A seed brings its own callSeed and starts at epoch 1, so a later live.swarm.key has to name
  // epoch 2 or more.
  Json open_seed(std::string id, Json extra = Json::object()) {
    Json p{{"meetingId", id}, {"role", "seed"}, {"callSeed", hex_of(7)},
           {"baseKey", hex_of(3)}, {"epoch", 1}};
    p.update(extra);
    return ask("live.swarm.open", p, true);
  }
  // Dereferences without a check, so the swarm must have been opened in the same test.
  swarmnet::SwarmNet& swarm(std::string_view id) { return *core.live().swarm(id); }
};

TEST_F(LiveMethods, SwarmOpenReadsItsParameters) {
  struct Case {
    const char* name;
    Json params;
    Json want;  // the whole answer's "neighbours", or the error text
  };
  const Json viewer{{"meetingId", "m"}, {"hostSigPub", hex_of(1)}};
  const auto with = [&](Json extra) {
    Json p = viewer;
    p.update(extra);
    return p;
  };
  // The neighbour count stays between 8 and 24 whatever the audience: 2 gives 8, 1,000 gives 12
  // and 2^30 gives 24. 1e300 fits no integer type and must still end at 24 instead of wrapping.
  const Case cases[] = {
      {"audience absent", viewer, 8},
      {"audience 2", with({{"audience", 2}}), 8},
      {"audience 1,000", with({{"audience", 1000}}), 12},
      {"audience 10^6", with({{"audience", 1000000}}), 22},
      {"audience 2^30", with({{"audience", 1u << 30}}), 24},
      {"audience huge", with({{"audience", 1e300}}), 24},
      {"seed with 63 digits",
       {{"meetingId", "m"}, {"role", "seed"}, {"callSeed", hex_of(7).substr(1)}},
       "BAD: callSeed"},
      {"viewer without hostSigPub", {{"meetingId", "m"}, {"callSeed", hex_of(7)}},
       "BAD: hostSigPub"},
      {"no meetingId", {{"hostSigPub", hex_of(1)}}, "BAD: meetingId"},
      {"baseKey of 31 bytes", with({{"baseKey", util::b64(Bytes(31, 1))}}), "BAD: baseKey"},
      {"baseKey not a text", with({{"baseKey", 5}}), "BAD: baseKey"},
      {"epoch beyond 32 bits", with({{"epoch", 4294967296ull}}), "BAD: epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = ask("live.swarm.open", c.params, true);
    // The type of want picks the branch: a text is the expected error, a number the expected
    // neighbour count.
    if (c.want.is_string()) {
      EXPECT_EQ(r, c.want);
      EXPECT_EQ(core.live().swarm("m"), nullptr);  // a failure stores nothing
    } else {
      ASSERT_TRUE(r.is_object()) << r;
      EXPECT_EQ(r["neighbours"], c.want);
      EXPECT_GT(r["port"].get<int>(), 0);
      EXPECT_EQ(r["relays"], true);
      EXPECT_EQ(r["tier"], 2);
      // Every row uses the meeting "m". Closing it here lets the nullptr check of a later failing
      // row speak about that row's own open.
      ASSERT_TRUE(ask("live.swarm.close", {{"meetingId", "m"}}).is_object());
    }
  }
  EXPECT_EQ(ask("live.swarm.open", viewer), "NO_ENGINE: live.swarm.open needs the engine");
  // Metering or a false relaySetting turns relays off. The text "off" is not a boolean, so it is
  // ignored and relays stay on.
  EXPECT_EQ(open_viewer("r", {{"metered", true}})["relays"], false);
  EXPECT_EQ(open_viewer("s", {{"relaySetting", false}})["relays"], false);
  EXPECT_EQ(open_viewer("t", {{"relaySetting", "off"}})["relays"], true);
}

TEST_F(LiveMethods, ASecondOpenDropsTheFirstAndFreesItsPort) {
  const Json first = open_viewer("m");
  // A weak pointer shows when the first swarm is destroyed without keeping it alive, which a
  // shared one would do.
  std::weak_ptr<swarmnet::SwarmNet> weak = core.live().swarm("m");
  const Json second = open_viewer("m");
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(first["port"], second["port"]);
  EXPECT_EQ(core.live().swarm("m")->port(), second["port"].get<std::uint16_t>());
  const auto port = first["port"].get<std::uint16_t>();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool bound = false;
  // The replaced swarm need not be gone when the second open returns, so its release is polled
  // every 5 ms for up to 20 seconds.
  while (!bound && std::chrono::steady_clock::now() < end) {
    // expired() is tested first, so no bind is tried while the old swarm still exists.
    bound = weak.expired() && udp::bind_udp_exact(SocketAddr::v4({127, 0, 0, 1}, port))
                                  .has_value();
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(bound);
}

TEST_F(LiveMethods, KeyWantPeersStatsAndClose) {
  // Finding the swarm comes first.
  EXPECT_EQ(ask("live.swarm.key", {{"meetingId", "none"}}), "NO_SWARM: not open");
  // Closing a meeting that was never opened succeeds with an empty object, unlike the other
  // requests, which answer NO_SWARM.
  EXPECT_EQ(ask("live.swarm.close", {{"meetingId", "none"}}), Json::object());

  ASSERT_TRUE(open_seed("m").is_object());
  EXPECT_EQ(ask("live.swarm.key", {{"meetingId", "m"}}), "BAD: baseKey");
  const Json rekey{{"meetingId", "m"}, {"baseKey", hex_of(4)}, {"epoch", 2}};
  EXPECT_EQ(ask("live.swarm.key", rekey), (Json{{"ok", true}}));
  EXPECT_EQ(ask("live.swarm.key", rekey), (Json{{"ok", false}}));  // not above the last
  Json big = rekey;
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would become epoch 1, so the range has to be checked
  // before narrowing.
  big["epoch"] = 4294967297ull;
  EXPECT_EQ(ask("live.swarm.key", big), "BAD: epoch");

  ASSERT_TRUE(open_viewer("v").is_object());
  // A viewer cannot set the key: the fields are well formed, so the answer is ok false and not an
  // error.
  EXPECT_EQ(ask("live.swarm.key", {{"meetingId", "v"}, {"baseKey", hex_of(4)}, {"epoch", 9}}),
            (Json{{"ok", false}}));
  // The rows share one swarm and their order counts. 7, 1.5 and "1" leave tier 2 alone, 1 lowers
  // it, and 3 is ignored again, so the last row still sees 1.
  for (const auto& [max, tier] : std::vector<std::pair<Json, int>>{
           {7, 2}, {1.5, 2}, {"1", 2}, {1, 1}, {3, 1}}) {
    EXPECT_EQ(ask("live.swarm.want", {{"meetingId", "v"}, {"maxTier", max}}),
              (Json{{"tier", tier}}))
        << max;
  }

  // Of five entries two are usable; those without an id, that are no object or whose id is too
  // short are skipped. A round trip of 70000 is capped at 65535, and a negative one becomes 100.
  const Json add{{"meetingId", "v"},
                 {"add",
                  {{{"id", hex_of(1)}, {"rttMs", 70000}, {"relays", true}},
                   {{"id", hex_of(2)}, {"rttMs", -5}},
                   {{"rttMs", 5}},
                   "x",
                   {{"id", "short"}}}}};
  EXPECT_EQ(ask("live.swarm.peers", add), (Json{{"neighbours", 2}}));
  swarm("v").with_state([](swarmnet::State& s) {
    const auto& n = s.peer().neighbours();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].rtt_ms, 65535);
    EXPECT_EQ(n[1].rtt_ms, 100);
  });
  // Only hex_of(1) is dropped. The number, the bad id and the "add" that is no array are passed
  // over, which leaves hex_of(2) for the busy check that follows.
  EXPECT_EQ(ask("live.swarm.peers",
                {{"meetingId", "v"}, {"drop", {hex_of(1), 5, "zz"}}, {"add", "no"}}),
            (Json{{"neighbours", 1}}));

  // A neighbour of one swarm cannot join another.
  EXPECT_EQ(ask("live.swarm.peers", {{"meetingId", "m"}, {"add", {{{"id", hex_of(2)}}}}}),
            "PEER_BUSY: " + hex_of(2));
  EXPECT_EQ(swarm("m").stats()["neighbours"], 0);

  const Json stats = ask("live.swarm.stats", {{"meetingId", "v"}});
  // The stats request has already been counted when its answer is built, and nothing is dispatched
  // in between, so the two numbers agree exactly.
  EXPECT_EQ(stats["bridgeCalls"], core.calls());
  EXPECT_EQ(stats["neighbours"], 1);
  EXPECT_EQ(stats["unrouted"], 0);
  for (const char* k : {"served", "servedBytes", "choked", "refusedMetered", "verified",
                        "rejected", "fallback", "stalls", "tier", "relays", "neighbourBytes",
                        "framesIn", "framesOut", "bytesIn", "bytesOut", "piecesIn", "piecesOut",
                        "published", "deliveredLayers", "deliveredBytes", "badFrames", "busyNs",
                        "queuedBytes"}) {
    EXPECT_TRUE(stats.contains(k)) << k;
  }
  EXPECT_EQ(stats["played"].size(), 4u);
  EXPECT_EQ(ask("live.swarm.close", {{"meetingId", "v"}}), Json::object());
  EXPECT_EQ(ask("live.swarm.stats", {{"meetingId", "v"}}), "NO_SWARM: not open");
}

TEST_F(LiveMethods, EdgeOpenReadsItsConfig) {
  const Json base{{"meetingId", "m"}, {"inviteHostSigPub", hex_of(1)}};
  EXPECT_EQ(ask("live.edge.open", base), "NO_ENGINE: live.edge.open needs the engine");
  EXPECT_EQ(ask("live.edge.open", {{"meetingId", "m"}, {"inviteHostSigPub", "x"}}, true),
            "BAD: inviteHostSigPub");
  EXPECT_EQ(core.live().edge(), nullptr);
  // silentMs is held between 200 and 60000: 50 becomes 200 and 100000 becomes 60000. A text is not
  // a number and gives the default of 500. Each pass opens over the previous edge network without
  // closing it.
  for (const auto& [silent, want] : std::vector<std::pair<Json, std::uint64_t>>{
           {50, 200}, {100000, 60000}, {"900", 500}, {900, 900}}) {
    Json p = base;
    p["silentMs"] = silent;
    p["inviteHostId"] = hex_of(9);
    p["core"] = true;
    ASSERT_EQ(ask("live.edge.open", p, true), Json::object());
    core.live().edge()->with_node([&](edgenode::EdgeNode& n) {
      EXPECT_EQ(n.config().silent_ms, want) << silent;
      // The node's own id comes from the context, not from the parameters.
      EXPECT_EQ(n.config().me, hex_of(0x42));
      EXPECT_EQ(n.config().host_id, hex_of(9));
      EXPECT_TRUE(n.config().core);
    });
  }
}

TEST_F(LiveMethods, EdgeSourceReadsCardChainAndKeys) {
  const util::Identity root = test::identity(1);
  ASSERT_EQ(ask("live.edge.open",
                {{"meetingId", "meet"}, {"inviteHostSigPub", hex_lower(root.public_key())}},
                true),
            Json::object());
  const auto card = testing::signed_card(root, "meet", 1);
  const Json c{{"c", card.c}, {"s", card.s}};
  struct Case {
    Json params;
    const char* want;
  };
  // Each row spoils one field. The epochs count of 0 after the loop shows that a refused source
  // leaves no keys behind, even when its card was good.
  const Case bad[] = {
      {{{"card", {{"s", card.s}}}}, "BAD: c"},
      {{{"card", {{"c", card.c}}}}, "BAD: s"},
      {{{"card", c}, {"keys", {{{"e", 1.5}}}}}, "BAD: e"},
      {{{"card", c}, {"keys", {5}}}, "BAD: e"},
      {{{"card", c}, {"keys", {{{"e", 1}, {"k", {{-1, "00"}}}}}}}, "BAD: index"},
      {{{"card", c}, {"keys", {{{"e", 1}, {"k", {{0, 5}}}}}}}, "BAD: key"},
  };
  for (const Case& b : bad) EXPECT_EQ(ask("live.edge.source", b.params), b.want) << b.params;
  EXPECT_EQ(core.live().edge()->stats()["epochs"], 0);

  // Lenient input that must pass. In "0g11" the pair "0g" is dropped and 0x11 remains; index 1
  // occurs twice and the last value, 0xcd, wins. Epoch 2 without "k" gets an empty map, and the
  // negative epoch counts too, making three.
  const Json good{{"card", c},
                  {"chain", "not an array"},
                  {"keys",
                   {{{"e", 1}, {"k", {{0, "0g11"}, {1, "ab"}, {1, "cd"}}}},
                    {{"e", 2}},
                    {{"e", -3}, {"k", {{0, "00"}}}}}},
                  {"peers", {hex_of(5), 7}}};
  ASSERT_EQ(ask("live.edge.source", good), Json::object());
  core.live().edge()->with_node([](edgenode::EdgeNode& n) {
    const auto& keys = n.keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(Bytes(keys.at(1).at(0).view().begin(), keys.at(1).at(0).view().end()), Bytes{0x11});
    EXPECT_EQ(Bytes(keys.at(1).at(1).view().begin(), keys.at(1).at(1).view().end()), Bytes{0xcd});
    EXPECT_TRUE(keys.at(2).empty());
    EXPECT_TRUE(n.card().has_value());
  });
  const Json stats = ask("live.edge.stats", Json::object());
  EXPECT_EQ(stats["parent"], nullptr);
  EXPECT_EQ(stats["epochs"], 3);
  for (const char* k : {"children", "depth", "low", "audioSlot", "stateBytes", "ctlBytes",
                        "welcomed"}) {
    EXPECT_TRUE(stats.contains(k)) << k;
  }
}

// live.edge.close says goodbye to the parent before the slot lets go; a replaced
// edge network sends nothing.
TEST_F(LiveMethods, EdgeCloseSendsByesAndEmptiesTheSlot) {
  const util::Identity root = test::identity(1);
  // The parent is a bare EdgeNode driven by hand, so both ends of the exchange can be inspected.
  edgenode::EdgeConfig hc;
  hc.me = hex_of(0x10);
  hc.meeting = "meet";
  hc.host_sig_pub = root.public_key();
  hc.upload_kbps = 10000;
  hc.core = true;
  edgenode::EdgeNode host(std::move(hc), edgewire::Dh::random());
  host.set_source(testing::signed_card(root, "meet", 1), {}, testing::sim_keys(1, 1), {});

  const Json open{{"meetingId", "meet"}, {"inviteHostSigPub", hex_lower(root.public_key())},
                  {"uploadKbps", 5000}};
  ASSERT_EQ(ask("live.edge.open", open, true), Json::object());
  ASSERT_EQ(ask("live.edge.join", {{"entries", {hex_of(0x10)}}}), Json::object());

  // The host answers at once; what it sends goes straight back to the engine's node.
  struct ToHost final : MediaClient {
    edgenode::EdgeNode* host;
    std::shared_ptr<edgenet::EdgeNet> net;
    std::vector<Bytes> to_host;
    bool meet_media_send(const PeerId&, ByteView) override { return true; }
    bool media_send(const PeerId&, ByteView) override { return true; }
    bool has_conn(const PeerId&) override { return true; }
    // Only frames for the host are kept. Its replies are drained within the same call and handed
    // to the engine's node, which may post more work to the poster.
    bool meet_send(const PeerId& to, ByteView b, bool) override {
      if (to[0] != 0x10) return true;
      to_host.emplace_back(b.begin(), b.end());
      host->on_frame(1, hex_of(0x42), b);
      for (auto& o : host->drain()) {
        const auto* s = o.as<edgenode::EdgeOut::Send>();
        if (s && net && s->to == hex_of(0x42)) net->on_frame(PeerId{[] {
          PeerId p;
          p.fill(0x10);
          return p;
        }()}, s->bytes);
      }
      return true;
    }
  } link;
  link.host = &host;
  link.net = core.live().edge();
  // Each run can queue further frames, so the handshake takes several rounds; the limit of 8 keeps
  // a broken exchange from looping forever.
  for (int i = 0; i < 8 && poster->pending(); ++i) poster->run(link);
  ASSERT_EQ(ask("live.edge.stats", Json::object())["parent"], hex_of(0x10));
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0].find("\"event\":\"welcomed\""), std::string::npos);

  // Forget the handshake frames, so that the count of one below covers only what close sends.
  link.to_host.clear();
  // Gives up the test's own reference before the close and cuts the path by which the host's
  // replies would come back.
  link.net.reset();
  EXPECT_EQ(ask("live.edge.close", Json::object()), Json::object());
  EXPECT_EQ(core.live().edge(), nullptr);
  // The goodbye was queued by close and is delivered only now, after the slot is already empty.
  poster->run(link);
  ASSERT_EQ(link.to_host.size(), 1u);  // the bye
  EXPECT_EQ(link.to_host[0][0], 0x09);
  EXPECT_EQ(host.child_count(), 0u);
}

}  // namespace
}  // namespace wxr::calls
