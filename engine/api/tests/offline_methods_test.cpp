// The "offline." methods on real engines, each test inside a network namespace of
// its own: the method table's answers and errors, and two engines that became
// contacts finding each other from a beacon and exchanging a mesh message.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "api/testing/engine_peers.h"
#include "api/tests/engine_fixture.h"
#include "base/hex.h"
#include "client/client.h"
#include "mesh/node.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;

// A TCP listener on [::]:port, standing in for another program.
struct TakenPort {
  int fd = -1;
  explicit TakenPort(std::uint16_t port) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~TakenPort() {
    if (fd >= 0) ::close(fd);
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(OfflineApi, MethodTable) {
  WXR_IN_NETNS([]() -> std::string {
    Peer p;
    if (auto e = p.start(); !e.empty()) return e;
    Fails f;
    const Json off = "error: OFFLINE_OFF: offline mode is not on";
    f.eq(p.ask("offline.status"), Json{{"on", false}}, "status while off");
    f.eq(p.ask("offline.stop"), Json::object(), "stop while off");
    f.eq(p.ask("offline.setRelay", {{"on", false}}), Json{{"relay", false}}, "setRelay while off");
    for (const char* m : {"offline.beaconBytes", "offline.send", "offline.refresh",
                          "offline.connect", "offline.drop.send"}) {
      f.eq(p.ask(m, Json::array()), off, std::string(m) + " while off, before its parameters");
    }
    f.eq(p.ask("offline.allowed"), Json{{"ok", true}}, "allowed without protection");
    f.eq(p.ask("offline.bridgeExpect"), Json::object(), "bridgeExpect {}");
    for (const char* m : {"offline.Status", "offline.STOP", "Offline.status"}) {
      f.eq(p.ask(m).get<std::string>().rfind("error: UNKNOWN_METHOD: ", 0), 0u, m);
    }
    f.eq(p.ask("offline.start", {{"port", 65536}}), Json("error: INVALID: port"), "port 65536");
    f.eq(p.ask("offline.status"), Json{{"on", false}}, "a failed start leaves it off");

    {
      TakenPort taken(47900);
      f.expect(taken.fd >= 0, "took 47900");
      const Json r = p.ask("offline.start", {{"relay", false}});
      f.expect(r["meshPort"].is_number() && r["meshPort"] != 47900 && r["meshPort"] != 0,
               "a system port while 47900 is taken: " + r.dump());
      f.eq(p.ask("offline.start", {{"port", 1}, {"relay", true}}), r,
           "a second start changes nothing");
      f.eq(p.ask("offline.status")["relay"], false, "relay false");
      f.eq(p.ask("offline.setRelay", {{"on", "x"}}), Json{{"relay", true}}, "text counts as true");
      f.eq(p.ask("offline.status")["relay"], true, "relay on again");
      p.ask("offline.stop");
    }
    // The port: 65535 as given; -1, 1.5 and text take the default.
    const std::uint16_t eport = p.engine->port();
    f.eq(p.ask("offline.start", {{"port", 65535}}),
         Json{{"meshPort", 65535}, {"enginePort", eport}}, "port 65535");
    f.eq(p.ask("offline.stop"), Json::object(), "stop");
    for (const Json& port : {Json(-1), Json(1.5), Json("x")}) {
      f.eq(p.ask("offline.start", {{"port", port}})["meshPort"], 47900,
           "default for " + port.dump());
      p.ask("offline.stop");
    }
    const Json r = p.ask("offline.start");
    f.eq(r["meshPort"], 47900, "the default port");
    const Json st = p.ask("offline.status");
    f.eq(st["on"], true, "on");
    f.eq(st["links"], Json::array(), "no links");
    f.eq(st["nearbyContacts"], Json::array(), "nobody near");
    f.eq(st["held"], 0, "nothing held");
    f.eq(st["stats"].size(), 7u, "seven counters");

    // "offline.send": parameters in order, then the key.
    const std::string conv(32, 'c');
    f.eq(p.ask("offline.send", {{"peer", std::string(64, 'a')}, {"body", "x"}}),
         Json("error: invalid argument: missing conv"), "conv required with peer");
    f.eq(p.ask("offline.send", {{"conv", "zz"}, {"body", "x"}}),
         Json("error: invalid argument: hex: zz"), "bad conv");
    f.eq(p.ask("offline.send", {{"conv", conv}}), Json("error: invalid argument: missing body"),
         "body required");
    const Json bad_peer =
        p.ask("offline.send", {{"conv", conv}, {"body", "x"}, {"peer", std::string(63, 'a')}});
    f.expect(bad_peer.get<std::string>().rfind("error: invalid argument: hex: aaaaaaaa", 0) == 0,
             "a 63-digit peer: " + bad_peer.dump());
    const Json no_key = "error: NO_KEY: no offline key for this chat (refresh)";
    f.eq(p.ask("offline.send", {{"conv", conv}, {"body", "x"}}), no_key, "no group key");
    f.eq(p.ask("offline.send", {{"conv", conv}, {"body", "x"}, {"peer", std::string(64, 'a')}}),
         no_key, "no contact key");
    f.eq(p.ask("offline.send", {{"conv", conv}, {"body", "x"}, {"ttlS", 5'000'000'000}}), no_key,
         "a large ttl is capped, not refused");
    f.eq(p.ask("offline.send", {{"conv", conv}, {"body", "x"}, {"ttlS", -5}}), no_key, "ttl -5");

    // "offline.connect": the address form, and one link per address.
    f.eq(p.ask("offline.connect", {{"addr", "127.0.0.1"}}), Json("error: invalid argument: addr"),
         "no port");
    f.eq(p.ask("offline.connect"), Json("error: invalid argument: missing addr"), "no addr");
    const Json to_self = {{"addr", "127.0.0.1:47900"}};
    const Json l1 = p.ask("offline.connect", to_self);
    f.expect(l1["link"].is_number(), "connected: " + l1.dump());
    f.eq(p.ask("offline.connect", to_self), l1, "the same link for the same address");
    const Json refused = p.ask("offline.connect", {{"addr", "127.0.0.1:1"}});
    f.expect(
        refused.is_string() && refused.get<std::string>().rfind("error: CONNECT_FAILED: ", 0) == 0,
        "refused: " + refused.dump());

    // "offline.drop.send": the size bound and a missing link.
    f.eq(p.ask("offline.drop.send", {{"hex", std::string(2 * 40'961, 'a')}}), Json{{"links", 0}},
         "40,961 bytes");
    f.eq(p.ask("offline.drop.send", {{"hex", "00"}, {"link", 999}}), Json{{"links", 0}},
         "a missing link");
    f.eq(p.ask("offline.drop.send", {{"hex", "0"}}), Json("error: invalid argument: hex"),
         "odd hex");
    f.eq(p.ask("offline.beaconBytes")["hex"].get<std::string>().size(), 2u * 79,
         "a 79-byte beacon");
    f.eq(p.ask("offline.probe", {{"ip", "fe80::1%x"}}), Json("error: invalid argument: scope id"),
         "probe scope");
    f.eq(p.ask("offline.beacon", {{"hex", "00"}, {"ip", "nope"}}),
         Json("error: invalid argument: ip"), "beacon ip");
    f.eq(p.ask("offline.refresh"), Json::object(), "refresh");
    f.eq(p.ask("offline.stop"), Json::object(), "stop");
    f.eq(p.ask("offline.status"), Json{{"on", false}}, "off again");
    return f.out;
  });
}

// Two engines that are contacts: a beacon from one makes the other record, dial and
// link it; a one-to-one mesh message arrives with the chat's id and comes back as
// a receipt.
TEST(OfflineApi, TwoEnginesBeaconMessageReceipt) {
  WXR_IN_NETNS([]() -> std::string {
    Peer a, b;
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    if (!connect(a, b, 0x31)) return "not contacts";
    Fails f;
    const Json sa = a.ask("offline.start");
    const Json sb = b.ask("offline.start");
    f.expect(sa["meshPort"] != sb["meshPort"], "two mesh ports");
    const Json beacon = a.ask("offline.beaconBytes");
    f.eq(b.ask("offline.beacon", {{"hex", beacon["hex"]}, {"ip", "127.0.0.1"}}), Json::object(),
         "beacon handed in");
    const Json want_near = Json::array(
        {Json{{"identity", a.hex}, {"addr", "127.0.0.1:" + std::to_string(a.engine->port())}}});
    f.expect(eventually([&] { return b.ask("offline.status")["nearbyContacts"] == want_near; }),
             "b lists a as nearby: " + b.ask("offline.status").dump());
    f.expect(eventually([&] {
               const Json st = b.ask("offline.status");
               for (const Json& l : st["links"]) {
                 if (l["via"] == "lan" && l["addr"] == "127.0.0.1:" + sa["meshPort"].dump())
                   return true;
               }
               return false;
             }),
             "a lan link: " + b.ask("offline.status").dump());
    f.expect(eventually([&] { return !a.ask("offline.status")["links"].empty(); }),
             "a sees the link");
    const std::string conv = hex_lower(client::direct_conv(a.id, b.id));
    const Json sent =
        a.ask("offline.send",
              {{"conv", std::string(32, '0')}, {"peer", b.hex}, {"body", "over the mesh"}});
    f.expect(sent.contains("id"), "sent: " + sent.dump());
    const Json got = b.log->wait([](const Json& e) { return e["type"] == "mesh.message"; }, 20s);
    f.eq(got["conv"], conv, "the chat's id");
    f.eq(got["id"], sent["id"], "the bundle id");
    f.eq(got["from"], a.hex, "from a");
    f.eq(got["body"], "over the mesh", "body");
    f.eq(got["kind"], 1, "one-to-one");
    f.expect(a.saw("mesh.receipt", "id", sent["id"]), "a receipt for the same id");
    return f.out;
  });
}

// IP protection without a consenting contact: nothing to look for, so no link is
// allowed; a consent admits that contact's beacon again.
TEST(OfflineApi, ProtectedWithoutConsent) {
  WXR_IN_NETNS([]() -> std::string {
    Peer a, b;
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    if (!connect(a, b, 0x32)) return "not contacts";
    Fails f;
    f.eq(b.ask("protect.set", {{"on", true}}), Json::object(), "protect");
    b.ask("offline.start");
    a.ask("offline.start");
    f.eq(b.ask("offline.allowed"), Json{{"ok", false}}, "not allowed");
    f.eq(b.ask("offline.probe", {{"ip", "127.0.0.1"}}), Json{{"skipped", "protected"}}, "probe");
    f.eq(b.ask("offline.connect", {{"addr", "127.0.0.1:47900"}}),
         Json("error: PROTECTED: nearby links need nearby consent for a contact"), "connect");
    b.ask("offline.beacon", {{"hex", a.ask("offline.beaconBytes")["hex"]}, {"ip", "127.0.0.1"}});
    std::this_thread::sleep_for(300ms);
    f.eq(b.ask("offline.status")["nearbyContacts"], Json::array(), "a stranger's beacon ignored");

    f.eq(b.ask("protect.consent", {{"identity", a.hex}, {"nearby", true}, {"grant", true}}),
         Json::object(), "consent");
    f.eq(b.ask("offline.allowed"), Json{{"ok", true}}, "allowed with a consenting contact");
    b.ask("offline.beacon", {{"hex", a.ask("offline.beaconBytes")["hex"]}, {"ip", "127.0.0.1"}});
    f.expect(eventually([&] { return b.ask("offline.status")["nearbyContacts"].size() == 1; }),
             "the contact recognised");
    return f.out;
  });
}

// An engine whose clock the test sets (Unix milliseconds).
struct ClockedEngine {
  wxr::testing::TempDir dir;
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000'000);
  std::shared_ptr<Engine> engine;

  std::string start() {
    EngineOptions o = quiet();
    o.clock_ms = [n = now] { return n->load(); };
    auto e = Engine::create(dir.sub("p"), test_key(), R"({"ipHideDefault":"off"})", o);
    if (!e) return e.error().shown();
    engine = std::move(*e);
    return "";
  }
  Json ask(const std::string& method, const Json& params = Json::object()) {
    auto r = engine->request(method, params.dump());
    return r ? Json::parse(*r) : Json("error: " + r.error().shown());
  }
};

TEST(EventApi, RoomsCreateJoinListAndExpiry) {
  WXR_IN_NETNS([]() -> std::string {
    ClockedEngine p;
    if (auto e = p.start(); !e.empty()) return e;
    Fails f;
    const std::uint64_t now_s = p.now->load() / 1000;
    f.eq(p.ask("event.room.list"), Json::array(), "a fresh profile");
    const std::pair<Json, std::uint64_t> hours[] = {{0, 1},    {500, 72}, {-3, 12},
                                                    {2.5, 12}, {"5", 12}, {3, 3}};
    for (const auto& [h, want] : hours) {
      const Json r = p.ask("event.room.create", {{"name", "h"}, {"hours", h}});
      f.eq(r["expires"], now_s + 3600 * want, "hours " + h.dump());
    }
    f.eq(p.ask("event.room.create", {{"hours", 1}}), Json("error: invalid argument: missing name"),
         "no name");
    const Json made = p.ask("event.room.create", {{"name", "Hall: B"}, {"hours", 1}});
    const std::string qr = made["qr"];
    f.expect(qr.ends_with(":Hall  B"), "a colon becomes a space: " + qr);
    const Json joined = p.ask("event.room.join", {{"qr", qr}});
    f.eq(joined, Json{{"id", made["id"]}, {"name", "Hall  B"}, {"expires", made["expires"]}},
         "join");
    const std::string key(64, 'A');
    const auto qr_at = [&](std::uint64_t expires) {
      return "wexmor-event:1:" + key + ":" + std::to_string(expires) + ":far";
    };
    f.eq(p.ask("event.room.join", {{"qr", qr_at(now_s + 262'800)}})["name"], "far",
         "262,800 s ahead");
    f.eq(p.ask("event.room.join", {{"qr", qr_at(now_s + 262'801)}}),
         Json("error: BAD_QR: not a Wexmor event QR or expired"), "262,801 s ahead");
    f.eq(p.ask("event.room.join", {{"qr", "wexmor-event:2:" + key + ":1:x"}}),
         Json("error: BAD_QR: not a Wexmor event QR or expired"), "another version");
    f.eq(p.ask("event.room.join", {}), Json("error: invalid argument: missing qr"), "no qr");
    f.eq(p.ask("event.room.list").size(), 8u, "six, the hall and the far room");
    p.now->fetch_add(3'600'000);  // the one-hour rooms expire
    const Json left = p.ask("event.room.list");
    f.eq(left.size(), 6u, "the two expired rooms left the list");
    for (const Json& r : left) {
      f.expect(r["expires"] > now_s + 3600, "only live rooms: " + r.dump());
      f.expect(r.contains("qr") && r.contains("name") && r.contains("id"), "a room view");
    }
    return f.out;
  });
}

// A room joined on two engines carries a message in each direction.
TEST(EventApi, RoomMessageBothWays) {
  WXR_IN_NETNS([]() -> std::string {
    Peer a, b;
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    Fails f;
    const Json room = a.ask("event.room.create", {{"name", "meetup"}});
    f.eq(b.ask("event.room.join", {{"qr", room["qr"]}})["id"], room["id"], "one id on both");
    a.ask("offline.start");
    b.ask("offline.start");
    const Json link = b.ask("offline.connect", {{"addr", "127.0.0.1:47900"}});
    f.expect(link["link"].is_number(), "linked: " + link.dump());
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const Json sent =
          from->ask("offline.send", {{"conv", room["id"]}, {"body", "hello " + from->hex}});
      f.expect(sent.contains("id"), "sent: " + sent.dump());
      const Json got =
          to->log->wait([](const Json& e) { return e["type"] == "mesh.message"; }, 20s);
      f.eq(got["conv"], room["id"], "the room's conversation");
      f.eq(got["kind"], 2, "a room bundle");
      f.eq(got["body"], "hello " + from->hex, "the body");
    }
    return f.out;
  });
}

TEST(EventApi, PresenceSosDuty) {
  WXR_IN_NETNS([]() -> std::string {
    Peer a, b;
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    if (!connect(a, b, 0x33)) return "not contacts";
    Fails f;
    const Json tags = b.ask("event.presence.tags");
    f.eq(tags["epochMs"], 120000, "epoch");
    f.eq(tags["tags"].size(), 1u, "one contact, one tag");
    const Json tag = tags["tags"][0];
    const std::tuple<Json, Json, Json, Json> dist[] = {{-59, -59, 1.0, "here"},
                                                       {Json(), Json(), 43.7, "far"},
                                                       {-75, Json(), 4.4, "around"},
                                                       {-70.5, Json(), 43.7, "far"},
                                                       {5'000'000'000, -59, 0.0, "here"}};
    for (const auto& [rssi, tx, metres, near] : dist) {
      Json q{{"tag", tag}};
      if (!rssi.is_null()) q["rssi"] = rssi;
      if (!tx.is_null()) q["txPower"] = tx;
      const Json r = a.ask("event.presence.heard", q);
      f.eq(r["contact"], b.hex, "the contact for rssi " + rssi.dump());
      f.eq(r["metres"], metres, "metres for rssi " + rssi.dump());
      f.eq(r["near"], near, "near for rssi " + rssi.dump());
    }
    f.eq(a.ask("event.presence.heard", {{"tag", "000000000000"}}), Json{{"contact", nullptr}},
         "an unknown tag");
    f.eq(a.ask("event.presence.heard", {{"tag", "00"}}), Json("error: invalid argument: hex: 00"),
         "a short tag");

    const Json empty = a.ask("event.sos");
    f.eq(empty["ttlS"], 21600, "six hours");
    f.eq(empty["body"].get<std::string>().size(), 44u, "22 bytes for {}");
    const std::string lat95 = a.ask("event.sos", {{"lat", 95}})["body"];
    f.eq(lat95.substr(24, 8), std::string("35a4e900"), "latitude clamped to 90");
    const std::string note(200, 'n');
    f.eq(a.ask("event.sos", {{"note", note}})["body"].get<std::string>().size(), 2u * (22 + 140),
         "a note cut to 140");

    const auto duty = [&](const Json& q) {
      const Json r = a.ask("event.duty", q);
      return std::tuple{r["scanOnS"], r["periodS"], r["carryBytes"], r["carryForOthers"]};
    };
    using D = std::tuple<Json, Json, Json, Json>;
    f.eq(duty({{"battery", 19}}), D{2, 300, 0, false}, "battery 19");
    f.eq(duty({{"battery", 20}}), D{3, 90, 8'388'608, true}, "battery 20");
    f.eq(duty({{"battery", 150}, {"foreground", false}}), D{4, 60, 16'777'216, true}, "background");
    f.eq(duty({{"charging", true}, {"battery", 5}}), D{10, 20, 67'108'864, true}, "charging");
    f.eq(duty({{"battery", 45.5}}), D{6, 30, 33'554'432, true}, "a float battery counts as 100");
    f.eq(duty(Json::array()), D{6, 30, 33'554'432, true}, "not an object");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
