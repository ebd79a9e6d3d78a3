// The call methods: media proxies, meeting media, live broadcasts, meeting join,
// signalling and connect; in process, real engines in a namespace with only
// loopback, plain UDP sockets standing in for the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/call_media.h"
#include "api/engine.h"
#include "api/testing/call_members.h"
#include "api/testing/engine_peers.h"
#include "api/tests/engine_fixture.h"
#include "base/hex.h"
#include "calls/meetmedia.h"
#include "runtime/runtime.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shown error text, or "ok".
std::string err(const Json& j) { return j.is_string() ? j.get<std::string>().substr(7) : "ok"; }

// The sockets bound to 127.0.0.1 in this namespace, as the kernel lists them.
std::size_t loopback_udp_sockets() {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find(" 0100007F:") != std::string::npos;
  return n;
}

// Polls ok every 20 ms. The condition is tried before the clock is read, so it runs at least once
// and a condition that already holds costs no wait. The deadline is checked between calls, so a
// slow ok can overrun it.
bool eventually(const std::function<bool()>& ok, std::chrono::seconds within = 20s) {
  const auto until = Clock::now() + within;
  while (!ok()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// n counts hex digits, not bytes: hexes('b', 64) spells a 32-byte id, hexes('1', 32) a 16-byte
// key.
std::string hexes(char c, std::size_t n) { return std::string(n, c); }

// Follows one proxy through open, close and reopen, then stops the runtime. Sockets are counted
// from the kernel's table and proxies from the engine's own map, so a leak on either side shows.
TEST(ApiMedia, ProxyOpensOncePerPeerClosesAndRefusesBadPeers) {
  WXR_IN_NETNS([]() -> std::string {
    // f gathers the text of failed checks and the body returns it at the end, so one failure does
    // not hide the next. An immediate return is for a step that the rest cannot do without.
    Fails f;
    Peer a;
    if (auto e = a.start(); !e.empty()) return e;
    const std::string peer = hexes('b', 64);
    const Json first = a.ask("media.open", {{"peer", peer}});
    f.eq(a.ask("media.open", {{"peer", peer}}), first, "second open, same port");
    f.expect(first.contains("port") && first["port"].get<int>() > 0, "a port");
    // Closing a peer without a proxy gives the same empty object as a real close, so the answer
    // does not tell whether anything was closed. The socket count below does.
    f.eq(a.ask("media.close", {{"peer", hexes('c', 64)}}), Json::object(), "close of none");
    f.eq(a.ask("meet.media.close"), Json::object(), "meet close of none");
    f.eq(a.ask("media.close", {{"peer", peer}}), Json::object(), "close");
    // Polled rather than read once, because the socket may go shortly after the close has been
    // answered. Zero also means that nothing else in the namespace is bound to 127.0.0.1.
    f.expect(eventually([] { return loopback_udp_sockets() == 0; }), "the socket closes");
    const Json again = a.ask("media.open", {{"peer", peer}});
    f.expect(again.contains("port"), "reopen");
    f.eq(loopback_udp_sockets(), 1u, "one socket after the reopen");
    // The first 22 characters are exactly "invalid argument: hex:"; cutting there leaves the rest
    // of the message out of the comparison. 63 digits is one short of a 32-byte id.
    f.eq(err(a.ask("media.open", {{"peer", hexes('d', 63)}})).substr(0, 22),
         std::string("invalid argument: hex:"), "63 digits");
    f.eq(err(a.ask("media.open")), std::string("invalid argument: missing peer"), "no peer");
    // The one entry is the proxy reopened above: neither the short id nor the missing one left an
    // entry behind.
    f.eq(a.engine->event_targets().proxies.value.size(), 1u, "nothing more opened");

    // With the runtime gone the opens stop as every job does, and release what was open.
    a.engine->stop_network_for_tests();
    f.eq(a.engine->event_targets().proxies.value.size(), 0u, "released with the runtime");
    // Here the exception is the expected result. Reaching the expect(false) line means that the
    // request was answered although the runtime had stopped.
    for (const char* m : {"media.open", "meet.media.open"}) {
      try {
        (void)a.engine->request(m, Json{{"peer", hexes('e', 64)}}.dump());
        f.expect(false, std::string(m) + " after the stop answered");
      } catch (const EngineStopped&) {
      }
    }
    return f.out;
  });
}

// Checks the calls before the open, then a table of good and bad parameters on one open object,
// then close, reopen and a race of openers. The table needs the open first, since the setters
// answer MEDIA_OFF without it.
TEST(ApiMeet, MediaMethodsOpenOnceAndCheckTheirParameters) {
  WXR_IN_NETNS([]() -> std::string {
    Fails f;
    Peer a;
    if (auto e = a.start(); !e.empty()) return e;
    // In bytes: a 16-byte key and two 8-byte origins.
    const std::string key16 = hexes('1', 32), o1 = hexes('a', 16), o2 = hexes('b', 16);
    f.eq(err(a.ask("meet.media.stats")), std::string("MEDIA_OFF: not open"), "stats closed");
    for (const char* m : {"meet.media.keys", "meet.media.key", "meet.media.card",
                          "meet.media.peers"}) {
      f.eq(err(a.ask(m, {{"baseKey", key16}})), std::string("MEDIA_OFF: meet.media.open first"),
           m);
    }
    const Json open = a.ask("meet.media.open");
    // The limit for an unsigned sender. The "key signed" case below gets 1063, which is 64 less,
    // once a sigSeed is given.
    f.eq(open.value("maxPayload", 0), 1127, "maxPayload");
    f.eq(a.ask("meet.media.open"), open, "second open");

    // A string answer is an error and is compared by its text; other answers are compared by their
    // dump. nlohmann::json sorts object keys, so the dump has one fixed spelling.
    struct Case {
      const char* what;
      const char* method;
      Json params;
      std::string want;  // the answer's dump, or the error text
    };
    const std::string pub = hexes('e', 64);
    // The counts differ in meaning. "keys" counts entries, so the same origin twice gives 2.
    // "pubs" counts origins: three entries over o1 and o2 give 2. "peers" counts ids: pub twice
    // and one other give 2. Odd optional values, such as a numeric sigSeed, the tiles "zz" and 3
    // or a maxLayer of 300, do not fail the call, while a bad key, index or id does.
    const Case cases[] = {
        {"key", "meet.media.key", {{"baseKey", key16}}, "{}"},
        {"key kid -1", "meet.media.key", {{"baseKey", key16}, {"kid", -1}}, "{}"},
        {"key signed", "meet.media.key", {{"baseKey", key16}, {"sigSeed", hexes('5', 64)}},
         R"({"maxPayload":1063})"},
        {"key seed not a string", "meet.media.key", {{"baseKey", key16}, {"sigSeed", 5}}, "{}"},
        {"key bad seed", "meet.media.key", {{"baseKey", key16}, {"sigSeed", "ab"}},
         "invalid argument: hex: ab"},
        {"key empty", "meet.media.key", {{"baseKey", ""}}, "BAD: baseKey"},
        {"key 15 bytes", "meet.media.key", {{"baseKey", hexes('1', 30)}}, "BAD: baseKey"},
        {"key missing", "meet.media.key", Json::object(), "invalid argument: missing baseKey"},
        {"keys", "meet.media.keys",
         {{"keys", {{{"origin", o1}, {"baseKey", key16}}, {{"origin", o1}, {"baseKey", key16}}}}},
         R"({"keys":2})"},
        {"keys none", "meet.media.keys", Json::object(), R"({"keys":0})"},
        {"keys no baseKey", "meet.media.keys", {{"keys", {{{"origin", o1}}}}}, "BAD: baseKey"},
        {"keys short", "meet.media.keys",
         {{"keys", {{{"origin", o1}, {"baseKey", key16}}, {{"origin", o2}, {"baseKey", "00"}}}}},
         "BAD: baseKey"},
        {"keys not an object", "meet.media.keys", {{"keys", {1}}}, "invalid argument: hex: "},
        {"card", "meet.media.card", {{"pubs", {{o1, 1, pub}, {o1, 2, pub}, {o2, 3, pub}}}},
         R"({"pubs":2})"},
        {"card string index", "meet.media.card", {{"pubs", {{o1, "1", pub}}}}, "BAD: senderIndex"},
        {"card negative index", "meet.media.card", {{"pubs", {{o1, -1, pub}}}},
         "BAD: senderIndex"},
        {"card short key", "meet.media.card", {{"pubs", {{o1, 1, "ee"}}}},
         "invalid argument: hex: ee"},
        {"card entry not an array", "meet.media.card", {{"pubs", {"x"}}},
         "invalid argument: hex: "},
        {"peers", "meet.media.peers",
         {{"peers",
           {{{"id", pub}, {"tiles", {o1, "zz", 3}}, {"maxLayer", 300}},
            {{"id", pub}, {"audio", false}},
            {{"id", hexes('f', 64)}}}}},
         R"({"peers":2})"},
        {"peers bad id", "meet.media.peers", {{"peers", {{{"id", "f"}}}}},
         "invalid argument: hex: f"},
    };
    for (const Case& c : cases) {
      const Json r = a.ask(c.method, c.params);
      f.eq(r.is_string() ? err(r) : r.dump(), c.want, c.what);
    }
    const Json stats = a.ask("meet.media.stats");
    f.eq(stats.size(), 15u, "15 counters");
    // The default of 1 makes a missing counter fail the check instead of passing as zero.
    f.eq(stats.value("sent", 1), 0, "nothing sent");

    f.eq(a.ask("meet.media.close"), Json::object(), "close");
    f.expect(eventually([] { return loopback_udp_sockets() == 0; }), "the socket closes");
    const Json reopened = a.ask("meet.media.open");
    f.expect(reopened.contains("port"), "reopen");
    f.eq(a.ask("meet.media.close"), Json::object(), "close again");
    f.expect(eventually([] { return loopback_udp_sockets() == 0; }), "closed again");

    // Eight openers at once: one port, and the losers' sockets go.
    std::vector<Json> got(8);
    std::vector<std::thread> threads;
    // g refers to an element of got, which has its full size before the first thread starts. Every
    // thread writes its own element and the vector never grows, so no lock is needed; the joins
    // come before the answers are read.
    for (auto& g : got) threads.emplace_back([&a, &g] { g = a.ask("meet.media.open"); });
    for (auto& t : threads) t.join();
    for (const Json& g : got) f.eq(g, got[0], "same port for every opener");
    // Equal answers could also be eight equal errors, which would leave no socket. One socket
    // shows that an open succeeded and that the extra ones were closed.
    f.expect(eventually([] { return loopback_udp_sockets() == 1; }), "one socket left");
    return f.out;
  });
}

// A media client that keeps what the object sends.
struct Captured final : calls::MediaClient {
  // Datagrams in the order they were sent; the pump test picks them by index.
  std::vector<Bytes> sent;
  bool meet_media_send(const calls::PeerId&, ByteView d) override {
    // Copied, because the view refers to bytes owned by the caller and the test uses them long
    // after this call.
    sent.emplace_back(d.begin(), d.end());
    return true;
  }
  // Accepts the data and drops it: the pump test looks at meeting media only.
  bool media_send(const calls::PeerId&, ByteView) override { return true; }
};
// Runs the job at once on the calling thread instead of queueing it, so what a job sends is in
// c->sent when post returns. post is const but can still fill the capture, because c is a pointer
// to it.
struct CapturePoster final : calls::MediaPoster {
  std::shared_ptr<Captured> c = std::make_shared<Captured>();
  bool post(calls::MediaJob job) const override {
    job(*c, 0);
    return true;
  }
};

// Feeds captured datagrams straight into the engine's event pump, so no second engine or
// connection is needed. The order matters: open, key, peer, then the page's hello, and only then
// media.
TEST(ApiMeet, PumpHandsMediaToTheRealObjectsBehindTheSlots) {
  WXR_IN_NETNS([]() -> std::string {
    Fails f;
    Peer a;
    if (auto e = a.start(); !e.empty()) return e;
    // The remaining bytes are zero. The origin equals the first eight bytes of the sender's id,
    // and A's key is stored under it further down so that the sender's datagrams can be decrypted.
    const ByteArray<32> sender_id{0x11, 0x22};
    const ByteArray<8> origin{0x11, 0x22};
    const std::string base = hexes('7', 64);

    // A sender of the calls library makes the datagrams a peer would send.
    runtime::Runtime rt("sender");
    auto poster = std::make_shared<CapturePoster>();
    auto sender = calls::meetmedia::MeetMedia::open(rt.executor(), poster, sender_id, nullptr);
    if (!sender) return "sender";
    (*sender)->set_tx_key(*hex_decode(base), 0, std::nullopt);
    (*sender)->set_peers({{a.id, {}}});
    // Three packets that differ in the seq byte alone, one for each delivery step below.
    for (std::uint8_t seq = 0; seq < 3; ++seq) (*sender)->originate(Bytes{0, 0, 0, seq, 1, 0, 9});
    // Can be checked without waiting because CapturePoster runs its jobs inside the call.
    if (poster->c->sent.size() != 3) return "sender made no datagrams";

    const Json open = a.ask("meet.media.open");
    f.eq(a.ask("meet.media.keys", {{"keys", {{{"origin", hex_lower(origin)}, {"baseKey", base}}}}}),
         Json{{"keys", 1}}, "keys");
    f.eq(a.ask("meet.media.peers", {{"peers", {{{"id", hex_lower(sender_id)}}}}}),
         Json{{"peers", 1}}, "the sender is a peer");
    // The page's first datagram tells the object where to send frames. Delivery waits for that
    // address, since the hello arrives asynchronously and a frame pumped too early would have
    // nowhere to go.
    Page page;
    page.send(open["port"].get<std::uint16_t>(), Bytes{0});
    // The target is held through a base pointer. The cast gives null if the slot is of another
    // type, which the condition below tests before using it.
    auto slot = std::dynamic_pointer_cast<MeetSlot>(a.engine->event_targets().meet.value);
    f.expect(eventually([&] { return slot && slot->object().front_end().has_value(); }),
             "hello pins the page");
    // The aliasing constructor with an empty owner gives a pointer that does not own the targets:
    // they belong to the engine, so ctx must not outlive a.
    const PumpContext ctx{std::shared_ptr<EventTargets>(std::shared_ptr<EventTargets>(),
                                                        &a.engine->event_targets()),
                          std::make_shared<Bridge>(), a.engine->poster()};
    // Delivers captured datagram i as if it had just come in from sender_id.
    const auto media = [&](std::size_t i) {
      pump_one(ctx, ClientEvent{ClientEvent::MeetMedia{sender_id, poster->c->sent[i]}});
    };
    media(0);
    f.expect(page.recv(10s).has_value(), "the page gets the frame");
    f.eq(a.ask("meet.media.stats").value("delivered", 0), 1, "delivered");

    // A card for another origin: this one is now unknown; a bad card keeps it.
    const std::string pub = hexes('e', 64);
    // The card names another origin only. With a card in place, a sender that is missing from it
    // counts as cardUnknown.
    f.eq(a.ask("meet.media.card", {{"pubs", {{hexes('9', 16), 1, pub}}}}), Json{{"pubs", 1}},
         "card");
    f.eq(err(a.ask("meet.media.card", {{"pubs", {{hex_lower(origin), "x", pub}}}})),
         std::string("BAD: senderIndex"), "bad card");
    media(1);
    // Tells the two outcomes apart: had the refused card cleared or replaced the old one, this
    // datagram would not have been counted as unknown.
    f.eq(a.ask("meet.media.stats").value("cardUnknown", 0), 1, "old card kept");
    f.eq(a.ask("meet.media.card", {{"pubs", Json::array()}}), Json{{"pubs", 0}}, "no cards");
    media(2);  // held back by the jitter buffer, which waits for the dropped one
    const Json after = a.ask("meet.media.stats");
    // The sum is still the 1 from the previous datagram, so the third one was neither refused by a
    // card nor failed to decrypt.
    f.eq(after.value("cardUnknown", 0) + after.value("decryptFail", 0), 1, "checks off again");

    // A tag-7 datagram reaches the peer's proxy, which gives the page the message.
    const Json port = a.ask("media.open", {{"peer", hex_lower(sender_id)}});
    Page proxy_page;
    proxy_page.send(port["port"].get<std::uint16_t>(), as_bytes(std::string("pin")));
    std::optional<Bytes> got;
    // The pin travels over UDP and may arrive after the first pump, so the datagram is pumped
    // again until the page has it: at most 100 rounds of 100 ms, about 10 seconds. The leading
    // 0x00 is not passed on, and the page gets just "hi".
    for (int i = 0; i < 100 && !got; ++i) {
      pump_one(ctx, ClientEvent{ClientEvent::Datagram{sender_id, Bytes{0x00, 'h', 'i'}}});
      got = proxy_page.recv(100ms);
    }
    f.eq(got, std::optional<Bytes>(Bytes{'h', 'i'}), "proxy delivers");
    sender->reset();
    return f.out;
  });
}

// One engine both starts and joins the broadcast, so the join answer can be compared field by
// field with what the start returned.
TEST(ApiLive, CostStartJoinAndTitles) {
  WXR_IN_NETNS([]() -> std::string {
    Fails f;
    Peer a;
    if (auto e = a.start(); !e.empty()) return e;
    f.eq(a.ask("live.cost"), Json::parse(R"({"audio":28,"hd":703,"low":96,"sd":253})"), "cost");
    const Json s = a.ask("live.start", {{"title", "  Night show\n"}});
    f.eq(s.value("title", ""), std::string("Night show"), "cleaned title");
    f.eq(s.value("meetingId", "").size(), 32u, "hex16 id");
    f.eq(s.value("seed", "").size(), 64u, "seed");
    const Json j = a.ask("live.join", {{"invite", s["invite"]}});
    for (const char* k : {"meetingId", "title", "callSigPub", "seed"}) f.eq(j[k], s[k], k);
    f.eq(j.value("host", ""), a.hex, "host is this device");
    f.expect(j.value("created", 0ULL) > 1'600'000'000ULL, "created in seconds");
    std::string tampered = s["invite"];
    // Swaps one character for '0', or for '1' if it already was '0'. The invite therefore always
    // changes while its length stays the same.
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == '0' ? '1' : '0';
    f.eq(err(a.ask("live.join", {{"invite", tampered}})),
         std::string("BAD: invalid or tampered live invite"), "tampered");
    f.eq(err(a.ask("live.join", {{"x", 1}})), std::string("invalid argument: missing invite"),
         "no invite");
    // 119 bytes and a two-byte character: the character goes whole.
    const Json long_title = a.ask("live.start", {{"title", std::string(119, 'a') + "\xc3\xa9z"}});
    // The title is 122 bytes: 119 letters, two bytes of one character, then z. A cut at 120 would
    // fall between those two bytes, so the result ends at 119 and the z goes too.
    f.eq(long_title.value("title", ""), std::string(119, 'a'), "cut at a character");
    return f.out;
  });
}

TEST(ApiLive, StageAndRelayTables) {
  WXR_IN_NETNS([]() -> std::string {
    Fails f;
    Peer a;
    if (auto e = a.start(); !e.empty()) return e;
    // No live.start has been made for this id; the first live.stage call creates its stage.
    const std::string id = hexes('3', 32);
    // With on left out the request has no "on" field at all, which adds the member just as a true
    // value would.
    const auto stage = [&](const std::string& m, const Json& on = Json()) {
      Json p{{"meetingId", id}, {"member", m}};
      if (!on.is_null()) p["on"] = on;
      return a.ask("live.stage", p);
    };
    f.eq(stage("m0"), Json::parse(R"({"max":9,"ok":true,"stage":["m0"]})"), "new stage");
    for (int i = 1; i < 9; ++i) stage("m" + std::to_string(i), 0);  // 0 is not false: adds
    // m0 to m8 fill the nine places, so m9 is the tenth. The refusal is an ordinary answer with ok
    // false and the unchanged stage, not an error.
    const Json full = stage("m9");
    f.eq(full["ok"], Json(false), "tenth refused");
    f.eq(full["stage"].size(), 9u, "nine kept");
    f.eq(stage("nobody", false)["ok"], Json(true), "removing one not there");
    // Nine less m4. Removing "nobody" before it was answered with ok but took nobody off.
    f.eq(stage("m4", false)["stage"].size(), 8u, "removed");
    f.eq(err(a.ask("live.stage", {{"meetingId", "33"}, {"member", "x"}})),
         std::string("invalid argument: hex: 33"), "short id");
    f.eq(err(a.ask("live.stage", {{"meetingId", id}})), std::string("invalid argument: missing member"),
         "no member");
    const Json started = a.ask("live.start");
    // The stage holds h alone, so starting a broadcast does not put the host on it.
    f.eq(a.ask("live.stage", {{"meetingId", started["meetingId"]}, {"member", "h"}})["stage"],
         Json::array({"h"}), "started stage is empty");

    struct Case {
      Json params;
      std::string want;
    };
    const std::string zero = R"("maxChildren":{"hd":0,"low":0,"sd":0})";
    // A link counts as metered unless unmeteredLink is true, and metered true overrides that.
    // Battery 0.3 refuses unless charging. setting false stops the relay but leaves default true;
    // setting true without desktop relays with default false. An upload of 10000 gives 5 hd, 14 sd
    // and 24 low children, and 20000000 gives 24 of each, the cap. A negative or fractional upload
    // gives no children, yet relay stays true.
    const Case relay[] = {
        {Json::object(), R"({"default":false,)" + zero + R"(,"reason":"metered","relay":false})"},
        {Json::array(), R"({"default":false,)" + zero + R"(,"reason":"metered","relay":false})"},
        {{{"unmeteredLink", true}, {"desktop", true}, {"uploadKbps", 10000}},
         R"({"default":true,"maxChildren":{"hd":5,"low":24,"sd":14},"reason":"ok","relay":true})"},
        {{{"unmeteredLink", true}, {"setting", true}, {"battery", 0.3}},
         R"({"default":false,)" + zero + R"(,"reason":"battery","relay":false})"},
        {{{"unmeteredLink", true}, {"setting", true}, {"battery", 0.3}, {"charging", true}},
         R"({"default":false,)" + zero + R"(,"reason":"ok","relay":true})"},
        {{{"unmeteredLink", true}, {"desktop", true}, {"setting", false}},
         R"({"default":true,)" + zero + R"(,"reason":"off","relay":false})"},
        {{{"unmeteredLink", true}, {"desktop", true}, {"metered", true}},
         R"({"default":false,)" + zero + R"(,"reason":"metered","relay":false})"},
        {{{"unmeteredLink", true}, {"desktop", true}, {"uploadKbps", 20000000}},
         R"({"default":true,"maxChildren":{"hd":24,"low":24,"sd":24},"reason":"ok","relay":true})"},
        {{{"unmeteredLink", true}, {"desktop", true}, {"uploadKbps", -5}},
         R"({"default":true,)" + zero + R"(,"reason":"ok","relay":true})"},
        {{{"unmeteredLink", true}, {"desktop", true}, {"uploadKbps", 1000.5}},
         R"({"default":true,)" + zero + R"(,"reason":"ok","relay":true})"},
    };
    // The parameters serve as the label, so a failure names its own row.
    for (const Case& c : relay) f.eq(a.ask("live.relay", c.params).dump(), c.want, c.params.dump());
    return f.out;
  });
}

TEST(ApiMeet, JoinDecidesTheRoleAndSendChecksItsFrame) {
  WXR_IN_NETNS([]() -> std::string {
    Fails f;
    Peer a;
    if (auto e = a.start(); !e.empty()) return e;
    struct Case {
      Json params;
      const char* role;
      const char* reason;
    };
    // The requested role is a wish that the metrics can overrule: forwarder holds at battery 0.9
    // but becomes leaf at 0.2, on a metered link or with relaySetting false. A request for leaf is
    // kept even on a desktop that could forward. With no role given, a desktop on an unmetered
    // link forwards and another device does not.
    const Case cases[] = {
        {{{"meetingId", "aa"}}, "leaf", "metered"},
        {{{"meetingId", "aa"}, {"unmeteredLink", true}, {"role", "forwarder"}, {"battery", 0.9}},
         "forwarder", "ok"},
        {{{"meetingId", "aa"}, {"unmeteredLink", true}, {"role", "forwarder"}, {"battery", 0.2}},
         "leaf", "battery"},
        {{{"meetingId", "aa"}, {"unmeteredLink", true}, {"desktop", true}, {"role", "leaf"}},
         "leaf", "leaf"},
        {{{"meetingId", "aa"}, {"unmeteredLink", true}, {"relaySetting", false},
          {"role", "forwarder"}},
         "leaf", "off"},
        {{{"meetingId", "aa"}, {"unmeteredLink", true}, {"desktop", true}}, "forwarder", "ok"},
        {{{"meetingId", "aa"}, {"unmeteredLink", true}}, "leaf", "off"},
    };
    for (const Case& c : cases) {
      const Json j = a.ask("meet.join", c.params);
      f.eq(j.value("role", ""), std::string(c.role), c.params.dump());
      f.eq(j.value("reason", ""), std::string(c.reason), c.params.dump());
    }
    const Json plain = a.ask("meet.join", {{"meetingId", "aa"}});
    f.eq(plain["metrics"].dump(),
         std::string(R"({"battery":1.0,"charging":false,"desktop":false,"metered":true,)"
                     R"("relayOff":true,"uploadKbps":0})"),
         "default metrics");
    const Json b9 = a.ask("meet.join", {{"meetingId", "aa"}, {"battery", 0.9}});
    // Guards against widening a float: 0.9 stored as a float and printed as a double would read
    // 0.8999999761581421.
    f.eq(b9["metrics"]["battery"].dump(), std::string("0.9"), "battery as written");
    // 1e300 is far above the largest float, about 3.4e38. JSON has no infinity, so the answer
    // holds null.
    f.eq(a.ask("meet.join", {{"meetingId", "aa"}, {"battery", 1e300}})["metrics"]["battery"],
         Json(), "battery beyond a float");
    // The two joins differ in battery, so the seed and key depend on the meeting and not on the
    // metrics.
    f.eq(b9["seed"], plain["seed"], "one seed per meeting");
    f.eq(b9["callSigPub"], plain["callSigPub"], "one key per meeting");
    f.expect(a.ask("meet.join", {{"meetingId", "ab"}})["seed"] != plain["seed"],
             "another meeting, another seed");
    // 64 digits make 32 bytes, the longest id accepted; 66 digits make 33 and are refused.
    f.expect(a.ask("meet.join", {{"meetingId", hexes('a', 64)}}).contains("seed"), "32 bytes");
    f.eq(err(a.ask("meet.join", {{"meetingId", hexes('a', 66)}})), std::string("BAD: meetingId"),
         "33 bytes");
    f.eq(err(a.ask("meet.join", {{"meetingId", ""}})), std::string("BAD: meetingId"), "empty");
    f.eq(err(a.ask("meet.join", {{"meetingId", "zz"}})), std::string("invalid argument: hex"),
         "not hex");

    const std::string nobody = hexes('4', 64);
    // The limit is 64 bytes below 1 MiB (1,048,576 - 64 = 1,048,512) and applies to the decoded
    // bytes, not to the longer base64 text. The peer is offline in both calls, so the error for
    // the larger frame shows that its size is reported ahead of the missing connection.
    const std::string max(1'048'512, 'x'), over(1'048'513, 'x');
    f.eq(a.ask("meet.send", {{"peer", nobody}, {"data", b64encode(as_bytes(max))}}),
         Json{{"ok", false}}, "largest frame, no connection");
    f.eq(err(a.ask("meet.send", {{"peer", nobody}, {"data", b64encode(as_bytes(over))}})),
         std::string("BAD: frame too large"), "one byte over");
    // One base64 character carries six bits, too few for a byte.
    f.eq(err(a.ask("meet.send", {{"peer", nobody}, {"data", "a"}})), std::string("BAD: data"),
         "not base64");
    f.eq(err(a.ask("meet.send", {{"peer", nobody}})), std::string("invalid argument: missing data"),
         "no data");
    f.eq(a.ask("meet.connect", {{"peer", nobody}}), Json{{"online", false}}, "unknown peer");
    return f.out;
  });
}

// Two real engines on one connection: first a signalling message, then a large datagram through
// the one-to-one proxies, then signed meeting media in both directions at once.
TEST(ApiCallLoopback, SignallingProxiesAndSignedMeetingMediaCrossEngines) {
  WXR_IN_NETNS([]() -> std::string {
    Fails f;
    Peer a, b;
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    if (!connect(a, b, 0x31)) return "no connection";

    f.eq(a.ask("meet.connect", {{"peer", b.hex}}), Json{{"online", true}}, "connected");
    const std::string text = R"({"v":1,"t":"ring"})";
    f.eq(a.ask("meet.send", {{"peer", b.hex}, {"data", b64encode(as_bytes(text))}}),
         Json{{"ok", true}}, "sent");
    // The message arrives as an event in B's log, so the test waits for it there instead of asking
    // B.
    const Json meet = b.log->wait([](const Json& e) { return e["type"] == "meet"; }, 20s);
    f.eq(meet.value("r", false), true, "reliable");
    f.eq(meet.value("data", ""), b64encode(as_bytes(text)), "data");
    f.eq(meet.value("peer", ""), a.hex, "from a");
    f.expect(a.ask("meet.join", {{"meetingId", "aa"}})["seed"] !=
                 b.ask("meet.join", {{"meetingId", "aa"}})["seed"],
             "each member its own seed");

    // One-to-one proxies: 4,400 bytes into A's port leave B's port whole.
    const auto pa = a.ask("media.open", {{"peer", b.hex}})["port"].get<std::uint16_t>();
    const auto pb = b.ask("media.open", {{"peer", a.hex}})["port"].get<std::uint16_t>();
    Page fa, fb;
    Bytes big(4400);
    // Since 7 is odd, i * 7 modulo 256 takes 256 different values before it repeats, so lost or
    // misplaced pieces change the content and not just the length.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::optional<Bytes> got;
    // Both sends are repeated, because datagrams that arrive before the pages are pinned are lost.
    // B's page must send something of its own first, or B has no address to deliver to. The loop
    // lasts at most about 20 seconds.
    for (int i = 0; i < 100 && got != big; ++i) {
      fb.send(pb, as_bytes(std::string("pin")));  // lost at A until A's page is pinned
      fa.send(pa, big);
      got = fb.recv(200ms);
    }
    f.eq(got == big, true, "4,400 bytes whole");

    // Signed meeting media, 1,000 packets each way.
    MeetMember ma{a.engine.get(), a.hex, 1, hexes('a', 64)};
    MeetMember mb{b.engine.get(), b.hex, 2, hexes('b', 64)};
    // Both members are open before either admits the other.
    f.expect(ma.open("cafe") && mb.open("cafe"), "open");
    f.expect(ma.admit({&mb}, {&mb}) && mb.admit({&ma}, {&ma}), "admit");
    std::size_t ra = 0, rb = 0;
    // Empties both page sockets and adds to the running totals. t is the wait for each receive, so
    // 0ms takes what is already there and returns.
    const auto drain = [&](std::chrono::milliseconds t) {
      while (ma.page.recv(t)) ++ra;
      while (mb.page.recv(t)) ++rb;
    };
    // In windows of 20, each taken by both engines before the next, so that a slow
    // (sanitizer) build never overflows the loopback sockets' buffers.
    for (std::uint32_t seq = 0; seq < 1000;) {
      for (const std::uint32_t end = seq + 20; seq < end; ++seq) {
        ma.page.send(ma.port, media_packet(seq, 1, 900));
        mb.page.send(mb.port, media_packet(seq, 1, 900));
      }
      // By now seq is the total sent so far, for example 40 after the second window, and the sent
      // counters are cumulative too. Draining while waiting keeps the page sockets from filling up
      // with the other side's packets.
      const bool taken = eventually([&] {
        drain(0ms);
        return ma.stat("sent") == seq && mb.stat("sent") == seq;
      });
      // Stops here because a window that falls short would leave the totals wrong for the windows
      // after it.
      if (!taken) return f.out + "window up to " + std::to_string(seq) + " not sent";
    }
    const auto delivered = [](Peer& p) { return p.ask("meet.media.stats").value("delivered", 0); };
    f.expect(eventually([&] {
               drain(1ms);
               return delivered(a) == 1000 && delivered(b) == 1000;
             }),
             "1,000 delivered each way");
    // An engine counts a packet delivered before its datagram reaches the page's socket, so
    // the last few may still be in flight when the counts above are read.
    eventually([&] {
      // The result is not used, since the exact checks below report a shortfall. The wait ends at
      // 1000 or more, so a duplicate does not hang it and still fails those checks.
      drain(1ms);
      return ra >= 1000 && rb >= 1000;
    });
    for (Peer* p : {&a, &b}) {
      const Json s = p->ask("meet.media.stats");
      f.eq(s.value("delivered", 0), 1000, "delivered");
      f.eq(s.value("sent", 0), 1000, "sent");
      // As above, the default of 1 turns a missing counter into a failure. Zero in these five
      // means that no packet was refused for its key, card or signature.
      for (const char* k : {"decryptFail", "cardUnknown", "cardUnsigned", "cardBadSig", "cardKid"}) {
        f.eq(s.value(k, 1), 0, k);
      }
    }
    f.eq(ra, 1000u, "page of A got every packet");
    f.eq(rb, 1000u, "page of B got every packet");
    return f.out;
  });
}

// Eight members must hear one another over the planned tree, and the remaining ones again after a
// member that forwards for others has gone.
TEST(ApiCallLoopback, EightMembersOnAPlannedTreeAndItsRepair) {
  WXR_IN_NETNS([]() -> std::string {
    Fails f;
    TreeMeeting t;
    if (auto e = t.start(8, "beefcafe"); !e.empty()) return e;
    f.expect(t.hear_all(10, 20s), "every member hears every other");
    const std::string gone = t.inner_forwarder();
    // Without a forwarder below the root there is nothing to repair, so the test fails here
    // instead of passing untested.
    if (gone.empty()) return f.out + "no forwarder below the root";
    // The new plan must be installed before listening again, since the old one still routes
    // through the dropped member.
    f.expect(t.drop(gone), "the plan without the forwarder installed");
    f.expect(t.hear_all(10, 20s), "restored without the forwarder");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
