// A live broadcast across real engines in one process, inside a network namespace
// of the test's own with only loopback: the relay tree of edge nodes forms, carries
// the keys, and heals when a relaying viewer's engine goes; the segment swarm
// carries the publisher's media to every viewer's front-end socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/engine_peers.h"
#include "api/tests/engine_fixture.h"
#include "base/hex.h"
#include "api/call_media.h"
#include "calls/meetmedia.h"
#include "calls/swarmwire.h"
#include "calls/testing/edgesim.h"
#include "calls/testing/media_fakes.h"
#include "calls/util.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;

constexpr std::size_t kViewers = 6;

// The host and its viewers (six unless told), each a contact of every other, connected.
struct Broadcast {
  std::vector<std::unique_ptr<Peer>> peers;  // [0] is the host
  std::string error;

  explicit Broadcast(std::size_t viewers = kViewers) {
    for (std::size_t i = 0; i <= viewers; ++i) {
      peers.push_back(std::make_unique<Peer>());
      if (auto e = peers.back()->start(); !e.empty()) {
        error = e;
        return;
      }
    }
    std::uint8_t secret = 1;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (std::size_t j = i + 1; j < peers.size(); ++j) {
        if (!connect(*peers[i], *peers[j], secret++)) {
          error = "no connection " + std::to_string(i) + "-" + std::to_string(j);
          return;
        }
      }
    }
  }
  Peer& host() { return *peers[0]; }
};

// What "live.start" gave the host and each viewer read back from its invite.
struct Started {
  std::string meeting;   // hex call id
  std::string sig_pub;   // the call's signing key, hex
  Bytes seed;            // the host's call seed
  std::vector<Json> joined;  // [i - 1]: viewer i's "live.join" answer
  std::string error;
};

Started failed(std::string why) {
  Started s;
  s.error = std::move(why);
  return s;
}

// The host starts the broadcast and every viewer joins from its invite; each viewer
// must read the same meeting, call key and host as the host holds.
Started start_and_join(Broadcast& b) {
  Started s;
  Peer& h = b.host();
  const Json st = h.ask("live.start", {{"title", "Launch"}});
  if (!st.is_object()) return failed("live.start: " + st.dump());
  s.meeting = st["meetingId"].get<std::string>();
  s.sig_pub = st["callSigPub"].get<std::string>();
  auto seed = hex_decode(st["seed"].get<std::string>(), HexCase::Lower);
  if (!seed || seed->size() != 32) return failed("live.start seed: " + st.dump());
  s.seed = std::move(*seed);
  if (hex_lower(calls::util::Identity::from_seed(s.seed).public_key()) != s.sig_pub) {
    return failed("the call key is not the seed's");
  }
  for (std::size_t i = 1; i < b.peers.size(); ++i) {
    const Json j = b.peers[i]->ask("live.join", {{"invite", st["invite"]}});
    if (!j.is_object() || j["meetingId"] != s.meeting || j["callSigPub"] != s.sig_pub ||
        j["host"] != h.hex || j["title"] != "Launch") {
      return failed("viewer " + std::to_string(i) + " joined " + j.dump());
    }
    s.joined.push_back(j);
  }
  return s;
}

// The host opens its edge node as the tree's core and feeds it its signed card and
// one layer key.
void open_host_edge(Fails& f, Peer& h, const Started& s) {
  const auto card =
      calls::testing::signed_card(calls::util::Identity::from_seed(s.seed), s.meeting, 1);
  f.eq(h.ask("live.edge.open", {{"meetingId", s.meeting},
                                {"inviteHostSigPub", s.sig_pub},
                                {"uploadKbps", 3000},
                                {"core", true}}),
       Json::object(), "host open");
  f.eq(h.ask("live.edge.source",
             {{"card", {{"c", card.c}, {"s", card.s}}},
              {"keys", {{{"e", 1}, {"k", {{0, std::string(32, 'a')}}}}}}}),
       Json::object(), "host source");
}

// Waits for an edge event of kind on p; the event, or null.
Json edge_event(Peer& p, const std::string& kind, std::chrono::milliseconds limit = 30s) {
  return p.log->wait([&](const Json& e) { return e["type"] == "edge" && e["event"] == kind; },
                     limit);
}

TEST(LiveLoopback, TheRelayTreeFormsCarriesKeysAndHeals) {
  WXR_IN_NETNS([]() -> std::string {
    Broadcast b;
    if (!b.error.empty()) return b.error;
    Fails f;
    const Started s = start_and_join(b);
    if (!s.error.empty()) return s.error;
    Peer& h = b.host();
    open_host_edge(f, h, s);
    // Without meeting media no datagrams keep a parent alive: silence counts late.
    for (std::size_t i = 1; i <= kViewers; ++i) {
      Peer& v = *b.peers[i];
      const Json& j = s.joined[i - 1];
      f.eq(v.ask("live.edge.open", {{"meetingId", j["meetingId"]},
                                    {"inviteHostSigPub", j["callSigPub"]},
                                    {"inviteHostId", j["host"]},
                                    {"uploadKbps", 10000},
                                    {"silentMs", 60000}}),
           Json::object(), "viewer open");
      f.eq(v.ask("live.edge.join", {{"entries", {j["host"]}}}), Json::object(), "join");
    }
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < b.peers.size(); ++i) index[b.peers[i]->hex] = i;
    std::size_t deep = 0;
    std::map<std::size_t, std::string> parent;
    for (std::size_t i = 1; i <= kViewers; ++i) {
      const Json w = edge_event(*b.peers[i], "welcomed");
      if (w.is_null()) return f.out + "viewer " + std::to_string(i) + " not welcomed";
    }
    // Let the tree settle, then read it.
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 1; i <= kViewers; ++i) {
      const Json st = b.peers[i]->ask("live.edge.stats");
      if (!st["parent"].is_string()) return f.out + "viewer without parent";
      parent[i] = st["parent"].get<std::string>();
      if (st["depth"].get<int>() >= 2) ++deep;
      if (st["epochs"].get<int>() < 1) f.out += "viewer " + std::to_string(i) + " has no keys; ";
    }
    if (deep < 2) f.out += "fewer than two viewers at depth 2; ";

    // Drop a relaying viewer: its children fail over and are welcomed elsewhere.
    std::size_t relay = 0;
    for (const auto& [i, p] : parent) {
      if (p != h.hex) relay = index.at(p);
    }
    if (relay == 0) return f.out + "no relaying viewer";
    std::vector<std::size_t> children;
    for (const auto& [i, p] : parent) {
      if (p == b.peers[relay]->hex) children.push_back(i);
    }
    b.peers[relay]->engine.reset();
    for (const std::size_t c : children) {
      if (edge_event(*b.peers[c], "failover").is_null()) {
        f.out += "child " + std::to_string(c) + " did not fail over; ";
        continue;
      }
      const Json w = edge_event(*b.peers[c], "welcomed");
      if (w.is_null() || w["parent"] == b.peers[relay]->hex) {
        f.out += "child " + std::to_string(c) + " not welcomed elsewhere; ";
      }
    }
    return f.out;
  });
}

// The ids in p's meeting-media fan-out set; empty without meeting media.
std::set<std::string> fan_out(Peer& p) {
  std::shared_ptr<MeetMedia> slot;
  {
    auto& meet = p.engine->event_targets().meet;
    std::lock_guard lk(meet.m);
    slot = meet.value;
  }
  std::set<std::string> ids;
  if (const auto held = std::dynamic_pointer_cast<MeetSlot>(slot)) {
    for (const auto& [id, nbr] : held->object().peers()) ids.insert(hex_lower(id));
  }
  return ids;
}

// With meeting media open, the tree's links become the media fan-out: each viewer
// sends to its parent and the parent to its children, as the edge network set them.
TEST(LiveLoopback, TheTreeSetsTheMeetingMediaFanOut) {
  WXR_IN_NETNS([]() -> std::string {
    Broadcast b(2);
    if (!b.error.empty()) return b.error;
    const Started s = start_and_join(b);
    if (!s.error.empty()) return s.error;
    Fails f;
    for (auto& p : b.peers) f.expect(p->ask("meet.media.open").is_object(), "media open");
    Peer& h = b.host();
    open_host_edge(f, h, s);
    std::map<std::string, std::set<std::string>> want;  // id -> its tree links
    for (std::size_t i = 1; i < b.peers.size(); ++i) {
      Peer& v = *b.peers[i];
      const Json& j = s.joined[i - 1];
      f.eq(v.ask("live.edge.open", {{"meetingId", j["meetingId"]},
                                    {"inviteHostSigPub", j["callSigPub"]},
                                    {"inviteHostId", j["host"]},
                                    {"uploadKbps", 10000}}),
           Json::object(), "viewer open");
      f.eq(v.ask("live.edge.join", {{"entries", {j["host"]}}}), Json::object(), "join");
      const Json w = edge_event(v, "welcomed");
      if (w.is_null()) return f.out + "viewer " + std::to_string(i) + " not welcomed";
      const std::string parent = v.ask("live.edge.stats")["parent"].get<std::string>();
      want[v.hex].insert(parent);
      want[parent].insert(v.hex);
    }
    // The edge network applies its peer updates on its own task: poll for them.
    for (auto& p : b.peers) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (fan_out(*p) != want[p->hex] && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
      std::string got;
      for (const auto& id : fan_out(*p)) got += id.substr(0, 8) + " ";
      f.expect(fan_out(*p) == want[p->hex], p->hex.substr(0, 8) + " fans out to [" + got + "]");
    }
    return f.out;
  });
}

// What one front-end socket received, joined per (seq, layer).
struct Played {
  std::mutex m;
  std::map<std::pair<std::uint32_t, std::uint8_t>, Bytes> whole;
  std::map<std::pair<std::uint32_t, std::uint8_t>, Bytes> partial;
  void take(const Bytes& c) {
    if (c.size() < 6) return;
    const std::uint32_t seq = (std::uint32_t{c[0]} << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
    std::lock_guard lk(m);
    Bytes& b = partial[{seq, c[4]}];
    b.insert(b.end(), c.begin() + 6, c.end());
    if (c[5] & 1) whole[{seq, c[4]}] = std::exchange(b, {});
  }
};

Bytes payload(std::uint32_t seq, std::uint8_t layer) {
  static constexpr std::size_t kSizes[] = {2'000, 6'000, 15'000, 40'000};
  Bytes b(kSizes[layer]);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seq * 31 + layer + i);
  return b;
}

TEST(LiveLoopback, TheSwarmCarriesThePublishersSegmentsToEveryFrontEnd) {
  WXR_IN_NETNS([]() -> std::string {
    Broadcast b;
    if (!b.error.empty()) return b.error;
    Fails f;
    const Started s = start_and_join(b);
    if (!s.error.empty()) return s.error;
    const std::string& meeting = s.meeting;
    Peer& h = b.host();
    const std::string key1(64, '3'), key2(64, '4');
    const Json ho = h.ask("live.swarm.open", {{"meetingId", meeting},
                                              {"role", "seed"},
                                              {"callSeed", hex_lower(s.seed)},
                                              {"baseKey", key1},
                                              {"epoch", 1},
                                              {"uploadKbps", 50000},
                                              {"desktop", true}});
    if (!ho.is_object()) return "host open: " + ho.dump();
    Json hadd = Json::array();
    std::vector<std::unique_ptr<calls::testing::FrontEnd>> fronts;
    std::vector<std::unique_ptr<Played>> played;
    for (std::size_t i = 1; i <= kViewers; ++i) {
      Peer& v = *b.peers[i];
      const Json& j = s.joined[i - 1];
      const Json vo = v.ask("live.swarm.open", {{"meetingId", j["meetingId"]},
                                                {"hostSigPub", j["callSigPub"]},
                                                {"uploadKbps", 10000},
                                                {"downKbps", 5000},
                                                {"desktop", true}});
      if (!vo.is_object()) return "viewer open: " + vo.dump();
      fronts.push_back(std::make_unique<calls::testing::FrontEnd>(1 << 21));
      fronts.back()->send(vo["port"].get<std::uint16_t>(), Bytes{0});  // pins it
      played.push_back(std::make_unique<Played>());
      hadd.push_back({{"id", v.hex}, {"relays", true}});
      Json add = Json::array({{{"id", j["host"]}, {"relays", true}, {"seed", true}}});
      for (const std::size_t j : {i % kViewers + 1, (i + kViewers - 2) % kViewers + 1}) {
        add.push_back({{"id", b.peers[j]->hex}, {"relays", true}});
      }
      f.expect(v.ask("live.swarm.peers", {{"meetingId", meeting}, {"add", add}})["neighbours"] ==
                   3,
               "viewer neighbours");
    }
    f.eq(h.ask("live.swarm.peers", {{"meetingId", meeting}, {"add", hadd}})["neighbours"],
         Json(kViewers), "host neighbours");

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < kViewers; ++i) {
      readers.emplace_back([&, i] {
        while (!stop) {
          if (auto d = fronts[i]->recv(100ms)) played[i]->take(*d);
        }
      });
    }
    calls::testing::FrontEnd feeder(1 << 20);
    const auto port = ho["port"].get<std::uint16_t>();
    constexpr std::uint32_t kSeqs = 22, kRekeyAt = 11;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 1; seq <= kSeqs; ++seq) {
      std::this_thread::sleep_until(start + std::chrono::seconds(seq - 1));
      if (seq == kRekeyAt) {
        const Json k{{"meetingId", meeting}, {"baseKey", key2}, {"epoch", 2}};
        f.eq(h.ask("live.swarm.key", k), Json{{"ok", true}}, "rekey");
        f.eq(h.ask("live.swarm.key", k), Json{{"ok", false}}, "repeated rekey");
      }
      for (std::uint8_t l = 0; l < 4; ++l) {
        for (const Bytes& c : calls::swarmwire::chunks(seq, l, payload(seq, l), 1'200)) {
          feeder.send(port, c);
        }
      }
    }
    std::this_thread::sleep_for(6s);  // the last seqs play four seconds late
    stop = true;
    for (auto& t : readers) t.join();

    // After warm-up every viewer holds the same bytes for its tier's layers; the rekey
    // leaves no gap.
    constexpr std::uint32_t kFirst = 4, kLast = kSeqs - 1;
    for (std::size_t i = 0; i < kViewers; ++i) {
      std::lock_guard lk(played[i]->m);
      std::size_t good = 0;
      bool gap = false;
      for (std::uint32_t seq = kFirst; seq <= kLast; ++seq) {
        const auto it = played[i]->whole.find({seq, 0});
        bool ok = it != played[i]->whole.end() && it->second == payload(seq, 0);
        for (std::uint8_t l = 1; l < 4 && ok; ++l) {
          const auto jt = played[i]->whole.find({seq, l});
          if (jt != played[i]->whole.end()) ok = jt->second == payload(seq, l);
        }
        good += ok;
        if (!ok && seq + 2 >= kRekeyAt && seq <= kRekeyAt + 2) gap = true;
      }
      const std::size_t n = kLast - kFirst + 1;
      if (good * 100 < n * 95) {
        f.out += "viewer " + std::to_string(i + 1) + " played " + std::to_string(good) + "/" +
                 std::to_string(n) + "; ";
      }
      if (gap) f.out += "viewer " + std::to_string(i + 1) + " has a gap at the rekey; ";
    }
    const Json hs = h.ask("live.swarm.stats", {{"meetingId", meeting}});
    f.expect(hs["published"].get<int>() >= static_cast<int>(kSeqs) * 4, "published");
    f.eq(hs["badFrames"], Json(0), "host bad frames");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
