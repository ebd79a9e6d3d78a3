// The Mainline DHT node against bittorrent-dht (npm), an independent implementation:
// three of its nodes and one of ours, on 127.0.0.1 inside a namespace that has only
// loopback, with no bootstrap. Queries go both ways: ping, find_node, get_peers,
// announce_peer, and BEP 44 mutable put and get with and without salt.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "interop/interop.h"
#include "keys/crypto.h"
#include "overlay/mainline.h"
#include "runtime/clock.h"
#include "transport/tests/netns.h"

namespace wxr::interop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace mainline;

#define WXR_CHECK(cond, what)                           \
  do {                                                  \
    if (!(cond)) return std::string("failed: ") + what; \
  } while (0)

std::string hex(ByteView b) { return hex_lower(b); }
Bytes unhex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Secret<32> seed_of(std::uint8_t n) {
  ByteArray<32> s;
  s.fill(n);
  return Secret<32>(s);
}

// Our node on its own socket, pumped while the test waits for the peers.
struct Harness {
  Mainline ours;
  Udp sock{SocketAddr::v4({127, 0, 0, 1}, 0)};
  Udp raw{SocketAddr::v4({127, 0, 0, 1}, 0)};  // for queries written by hand
  LineChild peers;
  std::vector<SocketAddr> their;
  std::vector<NodeId> their_ids;

  void flush() {
    while (auto o = ours.poll_transmit()) sock.send(o->to, o->data);
  }
  // Serves our node for up to `limit`, until done() holds.
  template <class Done>
  bool pump(Done done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (auto d = sock.recv(10ms)) ours.handle(now_us(), d->first, d->second);
      if (auto t = ours.next_timeout(); t && *t <= now_us()) ours.on_timeout(now_us());
      flush();
    }
    return true;
  }
  std::optional<json> ask(json cmd) {
    if (!cmd.contains("host")) {
      cmd["host"] = "127.0.0.1";
      cmd["port"] = sock.local().port;
    }
    peers.send_line(cmd.dump());
    std::optional<std::string> line;
    if (!pump([&] { return (line = peers.take_line()).has_value(); })) return std::nullopt;
    return json::parse(*line, nullptr, false);
  }
  std::optional<Event> event() {
    std::optional<Event> e;
    pump([&] { return (e = ours.poll_event()).has_value(); }, 10'000ms);
    return e;
  }
  // One query from the raw socket to their node i; its reply.
  std::optional<Krpc> raw_query(std::size_t i, std::string_view method, B::Dict args) {
    static std::uint16_t tid = 0x7000;
    ++tid;
    raw.send(their[i], query(ours.node_id(), tid, method, std::move(args)));
    for (int n = 0; n < 50; ++n) {
      auto d = raw.recv(100ms);
      if (!d) continue;
      auto k = Krpc::parse(d->second);
      if (k && k->reply_tid() == tid) return k;
    }
    return std::nullopt;
  }
};

std::optional<std::int64_t> code_of(const std::optional<json>& j) {
  if (!j || !j->contains("code")) return std::nullopt;
  return (*j)["code"].get<std::int64_t>();
}

// Their nodes ask ours.
std::string theirs_ask_ours(Harness& h) {
  auto ping = h.ask({{"op", "ping"}});
  WXR_CHECK(ping && (*ping)["id"] == hex(h.ours.node_id()), "ping answered with our id");
  auto found = h.ask({{"op", "find_node"}, {"target", hex(h.their_ids[1])}});
  WXR_CHECK(found && (*found)["nodes"].get<int>() >= 1, "find_node lists nodes");

  NodeId info_hash;
  info_hash.fill(0x5A);
  auto gp = h.ask({{"op", "get_peers"}, {"info_hash", hex(info_hash)}});
  WXR_CHECK(gp && (*gp)["token"].is_string(), "get_peers gives a token");
  auto bad = h.ask({{"op", "announce"},
                    {"info_hash", hex(info_hash)},
                    {"announce_port", 6881},
                    {"token", "00112233"}});
  WXR_CHECK(code_of(bad) == 203, "announce with a wrong token is 203");
  auto good = h.ask({{"op", "announce"},
                     {"info_hash", hex(info_hash)},
                     {"announce_port", 6881},
                     {"token", (*gp)["token"]}});
  WXR_CHECK(good && good->contains("ok"), "announce with our token is taken");
  WXR_CHECK(h.ours.peers(info_hash) == std::vector{SocketAddr::v4({127, 0, 0, 1}, 6881)},
            "announced peer stored");
  auto listed = h.ask({{"op", "get_peers"}, {"info_hash", hex(info_hash)}});
  WXR_CHECK(listed && (*listed)["values"] == 1, "get_peers lists the announced peer");

  // BEP 44 puts of their signing key into our node, with and without salt.
  const auto key = crypto::Identity::from_seed(seed_of(0x21));
  for (const std::string salt : {"", "wexmor"}) {
    const NodeId t = target(key.public_key(), bytes(salt));
    const std::string s = hex(bytes(salt));
    auto g = h.ask({{"op", "get"}, {"target", hex(t)}, {"salt", s}});
    WXR_CHECK(g && (*g)["token"].is_string(), "get gives a token");
    const json put = {{"op", "put"},
                      {"seed", hex(seed_of(0x21).span())},
                      {"salt", s},
                      {"seq", 5},
                      {"v", hex(bytes("v5"))},
                      {"token", (*g)["token"]}};
    auto p = h.ask(put);
    WXR_CHECK(p && p->contains("ok"),
              "their put stored: salt '" + salt + "' " + (p ? p->dump() : ""));
    const Item* stored = h.ours.item(t);
    WXR_CHECK(stored && stored->seq == 5 && stored->v == bytes("v5"), "item stored as sent");
    json lower = put;
    lower["seq"] = 4;
    lower["v"] = hex(bytes("v4"));
    WXR_CHECK(code_of(h.ask(lower)) == 302, "lower seq is 302");
    json cas = put;
    cas["seq"] = 6;
    cas["cas"] = 4;
    WXR_CHECK(code_of(h.ask(cas)) == 301, "wrong cas is 301");
    auto back = h.ask({{"op", "get"}, {"target", hex(t)}, {"salt", s}});
    WXR_CHECK(back && (*back)["seq"] == 5 && (*back)["v"] == hex(bytes("v5")) &&
                  (*back)["verified"] == true,
              "their get reads our copy and its signature verifies");
  }
  return "";
}

// Ours asks theirs.
std::string ours_ask_theirs(Harness& h) {
  const auto key = crypto::Identity::from_seed(seed_of(0x42));
  for (const std::string salt : {"", "wexmor"}) {
    const NodeId t = target(key.public_key(), bytes(salt));
    h.ours.put(now_us(), *Item::sign(key, bytes(salt), 7, bytes("ours 7")));
    auto e = h.event();
    WXR_CHECK(e && std::holds_alternative<Event::PutDone>(e->v), "put finishes");
    WXR_CHECK(std::get<Event::PutDone>(e->v).successes == 3, "stored at their 3 nodes");
    for (std::size_t i = 0; i < 3; ++i) {
      auto st = h.ask({{"op", "stored"}, {"node", i}, {"target", hex(t)}});
      WXR_CHECK(st && (*st)["seq"] == 7 && (*st)["v"] == hex(bytes("ours 7")), "they hold it");
    }
    // Published again unchanged: they answer 302, and it still counts as stored.
    h.ours.put(now_us(), *Item::sign(key, bytes(salt), 7, bytes("ours 7")));
    e = h.event();
    WXR_CHECK(e && std::get<Event::PutDone>(e->v).successes == 3, "a republish counts as stored");
    // An older seq is refused and changes nothing there.
    h.ours.put(now_us(), *Item::sign(key, bytes(salt), 6, bytes("ours 6")));
    e = h.event();
    WXR_CHECK(e && std::get<Event::PutDone>(e->v).successes == 0, "a lower seq stores nowhere");
    auto st = h.ask({{"op", "stored"}, {"node", 0}, {"target", hex(t)}});
    WXR_CHECK(st && (*st)["seq"] == 7, "their copy kept");

    // A wrong cas, written by hand: 301.
    auto got = h.raw_query(0, "get", target_args(t));
    WXR_CHECK(got && got->token(), "their get answer has a token");
    const Item newer = *Item::sign(key, bytes(salt), 8, bytes("ours 8"));
    B::Dict args = put_args(newer, *got->token());
    args.insert_or_assign("cas", B(static_cast<B::Int>(3)));
    auto refused = h.raw_query(0, "put", std::move(args));
    WXR_CHECK(refused && refused->error_code() == 301, "wrong cas is 301 there too");
    // Our get finds the item at their nodes and checks it.
    h.ours.get(now_us(), key.public_key(), bytes(salt));
    e = h.event();
    WXR_CHECK(e && std::holds_alternative<Event::Got>(e->v), "get finishes");
    const auto& item = std::get<Event::Got>(e->v).item;
    WXR_CHECK(item && item->seq == 7 && item->v == bytes("ours 7"), "get reads their copy");
  }

  // An item their node publishes through the DHT (ours among the nodes) is found by
  // our get.
  const auto theirs = crypto::Identity::from_seed(seed_of(0x63));
  auto put = h.ask({{"op", "dht_put"},
                    {"node", 1},
                    {"seed", hex(seed_of(0x63).span())},
                    {"seq", 3},
                    {"v", hex(bytes("from them"))},
                    {"salt", hex(bytes("s"))}});
  WXR_CHECK(put && put->contains("n") && (*put)["n"].get<int>() >= 1, "their DHT put");
  h.ours.get(now_us(), theirs.public_key(), bytes("s"));
  auto e = h.event();
  WXR_CHECK(e && std::holds_alternative<Event::Got>(e->v), "get of their item finishes");
  const auto& item = std::get<Event::Got>(e->v).item;
  WXR_CHECK(item && item->seq == 3 && item->v == bytes("from them"), "their item found");

  // get_peers and announce_peer written by hand: a wrong token is 203.
  B::Dict hash_args;
  hash_args.insert_or_assign("info_hash", B(Bytes(20, 0x77)));
  auto gp = h.raw_query(2, "get_peers", hash_args);
  WXR_CHECK(gp && gp->token(), "their get_peers gives a token");
  B::Dict ann = hash_args;
  ann.insert_or_assign("port", B(static_cast<B::Int>(7000)));
  ann.insert_or_assign("token", B(bytes("wrong")));
  auto bad = h.raw_query(2, "announce_peer", ann);
  WXR_CHECK(bad && bad->error_code() == 203, "wrong token is 203 there");
  ann.insert_or_assign("token", B(Bytes(gp->token()->begin(), gp->token()->end())));
  auto ok = h.raw_query(2, "announce_peer", ann);
  WXR_CHECK(ok && ok->kind() == Kind::Response, "announce with their token is taken");
  auto ping = h.raw_query(1, "ping", {});
  WXR_CHECK(ping && ping->responder_id() == h.their_ids[1], "ping answered with their id");
  return "";
}

std::string mainline_against_bittorrent_dht() {
  const std::string dir = WXR_INTEROP_DIR;
  if (!testing::have_tool("node")) return "skip: node (nodejs) is not installed";
  if (!std::filesystem::exists(dir + "/node_modules/bittorrent-dht")) {
    return "skip: bittorrent-dht is not installed (scripts/install-deps runs npm ci)";
  }
  Harness h;
  if (!h.peers.start({"node", "dht_peer.mjs"}, dir, "/tmp/wxr-interop-dht.log")) return "spawn";
  std::optional<std::string> line;
  for (int i = 0; i < 100 && !line; ++i) {
    std::this_thread::sleep_for(50ms);
    line = h.peers.take_line();
  }
  WXR_CHECK(line, "the peers start");
  const json ready = json::parse(*line, nullptr, false);
  for (std::size_t i = 0; i < 3; ++i) {
    h.their.push_back(SocketAddr::v4({127, 0, 0, 1}, ready["ports"][i].get<std::uint16_t>()));
    const Bytes id = unhex(ready["ids"][i]);
    NodeId n{};
    std::copy_n(id.begin(), n.size(), n.begin());
    h.their_ids.push_back(n);
  }
  WXR_CHECK(h.ask({{"op", "add"}}), "peers learn our node");
  // Our bootstrap is a find_node lookup through their nodes.
  h.ours.add_bootstrap(h.their);
  h.ours.bootstrap(now_us());
  WXR_CHECK(h.pump([&] { return h.ours.op_count() == 0; }), "bootstrap ends");
  for (const NodeId& id : h.their_ids) {
    const bool known = std::any_of(h.ours.table().begin(), h.ours.table().end(),
                                   [&](const TableEntry& e) { return e.id == id; });
    WXR_CHECK(known, "their node in our table");
  }
  if (auto r = theirs_ask_ours(h); !r.empty()) return r;
  return ours_ask_theirs(h);
}

TEST(MainlineInterop, AgainstBittorrentDht) { WXR_IN_NETNS(mainline_against_bittorrent_dht); }

}  // namespace
}  // namespace wxr::interop
