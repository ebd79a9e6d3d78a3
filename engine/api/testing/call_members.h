#pragma once
// Meeting members for tests and benchmarks: engines that joined one meeting through
// the request methods, each with a plain loopback UDP socket standing in for its
// page, keyed, carded and signed as the front-end does it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "api/engine.h"
#include "api/testing/engine_peers.h"
#include "base/bytes.h"

namespace wxr::api::testing {

// A plain UDP socket on 127.0.0.1 with a large receive buffer.
struct Page {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  Page() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 1 << 22;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Page() { ::close(fd); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  void send(std::uint16_t port, ByteView b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within timeout, or nothing.
  [[nodiscard]] std::optional<Bytes> recv(std::chrono::milliseconds timeout) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(65536);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
};

// One front-end media packet: sequence number (big-endian), kind, layer, payload.
inline Bytes media_packet(std::uint32_t seq, std::uint8_t kind, std::size_t payload) {
  Bytes p{static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), kind, 0};
  p.resize(6 + payload, 0x5c);
  return p;
}

// One member: its engine, its sender index (KID = index x 256), its base key and
// what "meet.join" answered.
struct MeetMember {
  Engine* engine = nullptr;
  std::string hex;  // the device id
  std::uint64_t index = 0;
  std::string base_key;
  Json join;
  std::uint16_t port = 0;
  Page page;

  Json ask(const std::string& method, const Json& params = Json::object()) {
    auto r = engine->request(method, params.dump());
    return r ? Json::parse(*r) : Json("error: " + r.error().shown());
  }
  // "meet.join" and "meet.media.open", then the own signed key; false on a failure.
  bool open(const std::string& meeting) {
    join = ask("meet.join", {{"meetingId", meeting}});
    const Json opened = ask("meet.media.open");
    if (!join.contains("seed") || !opened.contains("port")) return false;
    port = opened["port"].get<std::uint16_t>();
    return ask("meet.media.key", {{"baseKey", base_key},
                                  {"kid", index * 256},
                                  {"sigSeed", join["seed"]}})
        .contains("maxPayload");
  }
  // The receive keys and cards of senders, and peers as the fan-out set; then the
  // page's hello. False on a failure.
  bool admit(const std::vector<const MeetMember*>& senders,
             const std::vector<const MeetMember*>& peers) {
    Json keys = Json::array(), pubs = Json::array(), set = Json::array();
    for (const MeetMember* s : senders) {
      const std::string origin = s->hex.substr(0, 16);
      keys.push_back({{"origin", origin}, {"baseKey", s->base_key}, {"kid", s->index * 256}});
      pubs.push_back({origin, s->index, s->join["callSigPub"]});
    }
    for (const MeetMember* p : peers) set.push_back({{"id", p->hex}});
    const bool ok = ask("meet.media.keys", {{"keys", keys}}).contains("keys") &&
                    ask("meet.media.card", {{"pubs", pubs}}).contains("pubs") &&
                    ask("meet.media.peers", {{"peers", set}}).contains("peers");
    page.send(port, Bytes{0});
    return ok;
  }
  [[nodiscard]] std::uint64_t stat(const char* key) {
    return ask("meet.media.stats").value(key, std::uint64_t{0});
  }
};

// n engines, each a contact of every other and connected; empty when that fails.
inline std::vector<std::unique_ptr<Peer>> connected_peers(int n) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<Peer>());
    if (!peers.back()->start().empty()) return {};
  }
  std::uint8_t secret = 1;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (!connect(*peers[i], *peers[j], secret++)) return {};
    }
  }
  return peers;
}

// The tree neighbours of member in a call plan's JSON ("parent": member -> feeder).
inline std::vector<std::string> plan_neighbours(const Json& plan, const std::string& member) {
  std::vector<std::string> out;
  for (const auto& [child, parent] : plan["parent"].items()) {
    if (child == member) out.push_back(parent.get<std::string>());
    if (parent == member) out.push_back(child);
  }
  return out;
}

// A meeting of engines on the tree "call.plan" gives them: every member a sender
// of every other, its plan neighbours its fan-out set.
struct TreeMeeting {
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::unique_ptr<MeetMember>> m;
  std::map<std::string, std::size_t> at;
  std::vector<std::size_t> live;
  Json plan;
  std::uint32_t seq = 0;

  // n connected engines planned as a tree, each with its media open; "" or what failed.
  std::string start(int n, const std::string& meeting) {
    peers = connected_peers(n);
    if (peers.empty()) return "engines did not connect";
    Json params{{"members", Json::array()}, {"metrics", Json::object()}};
    for (std::size_t i = 0; i < peers.size(); ++i) {
      params["members"].push_back(peers[i]->hex);
      params["metrics"][peers[i]->hex] = {{"uploadKbps", 20000.0 - 1000 * i}, {"nat", "open"},
                                          {"battery", 1.0},  {"cpuFree", 0.9},
                                          {"rttMs", 20.0},   {"coord", {0.1 * i, 1.0}}};
    }
    const Json planned = peers[0]->ask("call.plan", params);
    plan = planned["plan"];
    if (plan.value("kind", "") != "tree") return "not a tree: " + planned.dump();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      m.push_back(std::make_unique<MeetMember>());
      m[i]->engine = peers[i]->engine.get();
      m[i]->hex = peers[i]->hex;
      m[i]->index = i + 1;
      m[i]->base_key = std::string(64, "0123456789abcdef"[i % 16]);
      at[m[i]->hex] = i;
      live.push_back(i);
      if (!m[i]->open(meeting)) return "open " + std::to_string(i);
    }
    return install() ? "" : "install";
  }
  // Keys, cards and the plan's neighbours for every live member.
  bool install() {
    bool ok = true;
    for (std::size_t i : live) {
      std::vector<const MeetMember*> senders, nbrs;
      for (std::size_t j : live) {
        if (j != i) senders.push_back(m[j].get());
      }
      for (const std::string& n : plan_neighbours(plan, m[i]->hex)) nbrs.push_back(m[at[n]].get());
      ok = ok && m[i]->admit(senders, nbrs);
    }
    return ok;
  }
  // Every live member sends k packets; true once each one's page got the k of every
  // other ("delivered" counts them) within the time given.
  bool hear_all(std::uint64_t k, std::chrono::seconds within) {
    std::vector<std::uint64_t> before;
    for (std::size_t i : live) before.push_back(m[i]->stat("delivered"));
    for (std::uint64_t n = 0; n < k; ++n, ++seq) {
      for (std::size_t i : live) m[i]->page.send(m[i]->port, media_packet(seq, 1, 300));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::uint64_t want = k * (live.size() - 1);
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      bool all = true;
      for (std::size_t j = 0; j < live.size() && all; ++j) {
        while (m[live[j]]->page.recv(std::chrono::milliseconds(0))) {
        }
        all = m[live[j]]->stat("delivered") - before[j] >= want;
      }
      if (all) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A forwarder below the root with more than one neighbour; empty when none.
  [[nodiscard]] std::string inner_forwarder() const {
    std::string out;
    for (const Json& fw : plan["forwarders"]) {
      const std::string id = fw.get<std::string>();
      if (id != plan["root"] && plan_neighbours(plan, id).size() > 1) out = id;
    }
    return out;
  }
  // Ends member id's engine, takes it out of the plan ("call.removeFromPlan") and
  // installs the new neighbours; false when a step failed.
  bool drop(const std::string& id) {
    const std::size_t g = at.at(id);
    m[g].reset();
    peers[g].reset();
    live.erase(std::find(live.begin(), live.end(), g));
    const Json repaired = peers[live[0]]->ask(
        "call.removeFromPlan", {{"plan", plan}, {"dead", id}, {"fallbackRoot", plan["root"]}});
    if (!repaired.contains("plan")) return false;
    plan = repaired["plan"];
    return !plan["parent"].contains(id) && install();
  }
};

}  // namespace wxr::api::testing
