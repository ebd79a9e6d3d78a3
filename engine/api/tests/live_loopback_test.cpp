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
#include "calls/swarmwire.h"
#include "calls/testing/edgesim.h"
#include "calls/testing/media_fakes.h"
#include "calls/util.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;

constexpr const char* kMeeting = "live-1";
constexpr std::size_t kViewers = 6;

const Bytes& call_seed() {
  static const Bytes s(32, 0x77);
  return s;
}

// The host and six viewers, each a contact of every other, connected.
struct Broadcast {
  std::vector<std::unique_ptr<Peer>> peers;  // [0] is the host
  std::string error;

  Broadcast() {
    for (std::size_t i = 0; i <= kViewers; ++i) {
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

std::string host_sig_pub() {
  return hex_lower(calls::util::Identity::from_seed(call_seed()).public_key());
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
    const calls::util::Identity signer = calls::util::Identity::from_seed(call_seed());
    const auto card = calls::testing::signed_card(signer, kMeeting, 1);
    Peer& h = b.host();
    f.eq(h.ask("live.edge.open", {{"meetingId", kMeeting},
                                  {"inviteHostSigPub", host_sig_pub()},
                                  {"uploadKbps", 3000},
                                  {"core", true}}),
         Json::object(), "host open");
    f.eq(h.ask("live.edge.source",
               {{"card", {{"c", card.c}, {"s", card.s}}},
                {"keys", {{{"e", 1}, {"k", {{0, std::string(32, 'a')}}}}}}}),
         Json::object(), "host source");
    // Without meeting media no datagrams keep a parent alive: silence counts late.
    for (std::size_t i = 1; i <= kViewers; ++i) {
      Peer& v = *b.peers[i];
      f.eq(v.ask("live.edge.open", {{"meetingId", kMeeting},
                                    {"inviteHostSigPub", host_sig_pub()},
                                    {"inviteHostId", h.hex},
                                    {"uploadKbps", 10000},
                                    {"silentMs", 60000}}),
           Json::object(), "viewer open");
      f.eq(v.ask("live.edge.join", {{"entries", {h.hex}}}), Json::object(), "join");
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
    Peer& h = b.host();
    const std::string key1(64, '3'), key2(64, '4');
    const Json ho = h.ask("live.swarm.open", {{"meetingId", kMeeting},
                                              {"role", "seed"},
                                              {"callSeed", hex_lower(call_seed())},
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
      const Json vo = v.ask("live.swarm.open", {{"meetingId", kMeeting},
                                                {"hostSigPub", host_sig_pub()},
                                                {"uploadKbps", 10000},
                                                {"downKbps", 5000},
                                                {"desktop", true}});
      if (!vo.is_object()) return "viewer open: " + vo.dump();
      fronts.push_back(std::make_unique<calls::testing::FrontEnd>(1 << 21));
      fronts.back()->send(vo["port"].get<std::uint16_t>(), Bytes{0});  // pins it
      played.push_back(std::make_unique<Played>());
      hadd.push_back({{"id", v.hex}, {"relays", true}});
      Json add = Json::array({{{"id", h.hex}, {"relays", true}, {"seed", true}}});
      for (const std::size_t j : {i % kViewers + 1, (i + kViewers - 2) % kViewers + 1}) {
        add.push_back({{"id", b.peers[j]->hex}, {"relays", true}});
      }
      f.expect(v.ask("live.swarm.peers", {{"meetingId", kMeeting}, {"add", add}})["neighbours"] ==
                   3,
               "viewer neighbours");
    }
    f.eq(h.ask("live.swarm.peers", {{"meetingId", kMeeting}, {"add", hadd}})["neighbours"],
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
        const Json k{{"meetingId", kMeeting}, {"baseKey", key2}, {"epoch", 2}};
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
    const Json hs = h.ask("live.swarm.stats", {{"meetingId", kMeeting}});
    f.expect(hs["published"].get<int>() >= static_cast<int>(kSeqs) * 4, "published");
    f.eq(hs["badFrames"], Json(0), "host bad frames");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
