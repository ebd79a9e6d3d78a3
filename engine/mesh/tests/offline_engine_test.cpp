// The offline mode's own operations over a fake engine: key refresh, beacon
// handling with a fake clock, the delivery events and the scoped-address reader.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "base/hex.h"
#include "mesh/beacon.h"
#include "mesh/offline.h"
#include "mesh/offline_methods.h"
#include "mesh/tests/node_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::mesh {
namespace {

using namespace std::chrono_literals;
using api::Json;
using testing::eventually;

// The engine behind one offline state: fixed client keys, recorded dials and events.
class FakeHost final : public OfflineHost {
 public:
  explicit FakeHost(runtime::Executor ex) : ex_(std::move(ex)) {}

  // The lock is the same one dial_nearby and emit take, so a key read never overlaps their
  // recording. The contact and group lists are copied in the order the test set them, which lets
  // the tests index the resulting scopes.
  ClientKeys read_keys() override {
    std::lock_guard lk(m);
    ClientKeys k;
    k.own_id = own_id;
    k.own_seed = Secret<32>(ByteArray<32>{7});
    for (const auto& [id, s] : contacts) k.contacts.push_back({id, Secret<32>(s)});
    for (const auto& [id, s] : groups)
      k.groups.emplace_back(id, OfflineGroup{3, Secret<32>(s), {}, {}});
    return k;
  }
  bool ip_protect() override { return protect; }
  // Each room gets an entry of kind 2, the kind a group scope also carries, with a
  // default-constructed secret. The tests check a room only by its scope, not by its key.
  std::vector<ScopeEntry> event_room_scopes() override {
    std::vector<ScopeEntry> out;
    for (const auto& r : rooms) out.push_back({Scope::Conversation{r}, ScopeKey{2, Secret<32>()}});
    return out;
  }
  // Records the request and opens no connection, so a counted dial means only that the offline
  // code asked for one. Connects made by the offline state itself are counted apart, in its
  // connects counter.
  void dial_nearby(const ByteArray<32>& contact, const SocketAddr& addr) override {
    std::lock_guard lk(m);
    dials.emplace_back(contact, addr);
  }
  // XOR of the first 16 bytes makes the result the same whichever side comes first, as a
  // conversation id shared by two peers must be. For ids starting a0 11 and b0 11 it starts 10 00.
  Id16 direct_conv(const ByteArray<32>& a, const ByteArray<32>& b) const override {
    Id16 out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
    return out;
  }
  void emit(const Json& event) override {
    std::lock_guard lk(m);
    events.push_back(event);
  }
  runtime::Executor executor() const override { return ex_; }
  std::uint16_t engine_port() const override { return 40'000; }

  std::mutex m;
  ByteArray<32> own_id{};
  std::vector<std::pair<ByteArray<32>, ByteArray<32>>> contacts;
  std::vector<std::pair<Id16, ByteArray<32>>> groups;
  std::vector<Id16> rooms;
  bool protect = false;
  std::vector<std::pair<ByteArray<32>, SocketAddr>> dials;
  std::vector<Json> events;

 private:
  runtime::Executor ex_;
};

// One offline state with its fake host and a clock the test moves by hand. Time stands still
// unless a test changes t, so recorded times can be compared exactly instead of within a margin.
struct Side {
  std::shared_ptr<Offline> state = std::make_shared<Offline>();
  std::shared_ptr<FakeHost> host;
  std::uint64_t t = 1'000'000;
  OfflineRef ref() const { return {state, host}; }

  explicit Side(runtime::Runtime& rt) : host(std::make_shared<FakeHost>(rt.executor())) {
    // The lambda captures this, so the clock reads t of this very object. The Side must stay in
    // place and outlive every use of the state's clock; a copied Side would share a state still
    // tied to the original's t.
    state->clock = [this] { return t; };
  }
  std::size_t dials() {
    std::lock_guard lk(host->m);
    return host->dials.size();
  }
  // Gives the fake-clock time of the last reply recorded for the address, or nullopt if there was
  // none. The lookup uses the whole SocketAddr, so pass the same value that went to on_beacon.
  std::optional<std::uint64_t> replied(const SocketAddr& ip) {
    std::lock_guard lk(state->beacon_replies.m);
    const auto it = state->beacon_replies.value.last.find(ip);
    if (it == state->beacon_replies.value.last.end()) return std::nullopt;
    return it->second;
  }
  // Returns a copy made under the lock, so the caller can walk it while the state goes on
  // changing.
  SeenPeers seen() {
    std::lock_guard lk(state->seen_peers.m);
    return state->seen_peers.value;
  }
};

// Puts b in the first byte, 0x11 in the second and zero in the rest, so different b give different
// ids and the hex text starts with b.
ByteArray<32> id32(std::uint8_t b) { return ByteArray<32>{b, 0x11}; }
Id16 id16(std::uint8_t b) { return Id16{b, 0x22}; }
const SocketAddr kLoop = SocketAddr::v4({127, 0, 0, 1}, 0);

TEST(OfflineKeys, RefreshGivesContactsGroupsThenRooms) {
  runtime::Runtime rt;
  Side s(rt);
  s.host->own_id = id32(9);
  s.host->contacts = {{id32(1), ByteArray<32>{1}}, {id32(2), ByteArray<32>{2}}};
  s.host->groups = {{id16(5), ByteArray<32>{5}}};
  s.host->rooms = {id16(6)};
  EXPECT_EQ(s.state->keys.value.own_id, ByteArray<32>{}) << "before the first refresh";
  EXPECT_FALSE(s.ref().nearby_blocked());

  // The call has two results: the returned scope list, here 2 contacts + 1 group + 1 room = 4, and
  // the keys stored in the state, which are checked further down.
  const std::vector<ScopeEntry> scopes = refresh_keys(s.ref());
  ASSERT_EQ(scopes.size(), 4u);
  EXPECT_EQ(scopes[0].scope, Scope(Scope::Contact{id32(1)}));
  EXPECT_EQ(scopes[0].key.kind, 1);
  EXPECT_EQ(scopes[0].key.key.array(), (ByteArray<32>{1}));
  EXPECT_EQ(scopes[1].scope, Scope(Scope::Contact{id32(2)}));
  EXPECT_EQ(scopes[2].scope, Scope(Scope::Conversation{id16(5)}));
  EXPECT_EQ(scopes[2].key.kind, 2);
  EXPECT_NE(scopes[2].key.key.array(), (ByteArray<32>{5})) << "the group key is derived";
  EXPECT_EQ(scopes[3].scope, Scope(Scope::Conversation{id16(6)}));
  {
    std::lock_guard lk(s.state->keys.m);
    EXPECT_EQ(s.state->keys.value.own_id, id32(9));
    ASSERT_EQ(s.state->keys.value.groups.count(id16(5)), 1u);
    // The state keeps the group's raw secret, while the scope list above carries a key derived
    // from it. A contact's secret, by contrast, reaches its scope unchanged.
    EXPECT_EQ(s.state->keys.value.groups.at(id16(5)).secret.array(), (ByteArray<32>{5}));
  }

  // Protection with no consenting contact: nothing to look for.
  s.host->protect = true;
  s.host->contacts.clear();
  s.host->groups.clear();
  EXPECT_EQ(refresh_keys(s.ref()).size(), 1u) << "the room stays";
  EXPECT_TRUE(s.state->restrict_inbound.load());
  EXPECT_TRUE(s.ref().nearby_blocked());
  EXPECT_TRUE(s.state->keys.value.groups.empty());
}

TEST(OfflineEvents, GoldenTextsAndRepairs) {
  runtime::Runtime rt;
  FakeHost host(rt.executor());
  const ByteArray<32> own = id32(0xa0);
  Event::Message m;
  m.body = {'h', 'i'};
  m.id = id16(1);
  m.from = id32(0xb0);
  m.created = 1'000;
  m.scope = Scope::Conversation{id16(3)};
  m.kind = 2;
  m.hops = 4;
  const std::string hex16_1 = hex_lower(id16(1));
  // The whole text can be compared because the JSON object dumps its keys in alphabetical order.
  // The latency is the given time minus the creation time: 1,250 - 1,000 = 250.
  EXPECT_EQ(event_json(Event(m), own, host, 1'250)->dump(),
            R"({"body":"hi","conv":")" + hex_lower(id16(3)) + R"(","from":")" +
                hex_lower(id32(0xb0)) + R"(","hops":4,"id":")" + hex16_1 +
                R"(","kind":2,"latencyMs":250,"ts":1000,"type":"mesh.message"})");
  m.scope = Scope::Contact{id32(0xb0)};
  // 0xff can't occur in valid UTF-8, and dumping a JSON string that holds it would throw by
  // default. The event must therefore carry the replacement character in its place.
  m.body = {'a', 0xff, 'b'};
  // The given time, 500, lies before the creation time, 1,000. The difference has to stop at 0,
  // since an unsigned subtraction would wrap to a huge latency.
  const Json j = *event_json(Event(m), own, host, 500);
  EXPECT_EQ(j["conv"], hex_lower(host.direct_conv(own, id32(0xb0))));
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter b is one. Joined, \xBD and b would form a single escape.
  EXPECT_EQ(j["body"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(j["latencyMs"], 0) << "a bundle from the future";

  EXPECT_EQ(event_json(Event(Event::Receipt{id16(1)}), own, host, 0)->dump(),
            R"({"id":")" + hex16_1 + R"(","type":"mesh.receipt"})");
  // The first two drops differ in their bytes but share link 1, and the third has link 2. That
  // shows linkKey depends on the link and not on the payload. Its 64 hex digits stand for 32
  // bytes.
  const Json d1 = *event_json(Event(Event::Drop{{1, 2}, 1}), own, host, 0);
  const Json d2 = *event_json(Event(Event::Drop{{}, 1}), own, host, 0);
  const Json d3 = *event_json(Event(Event::Drop{{}, 2}), own, host, 0);
  EXPECT_EQ(d1["hex"], "0102");
  EXPECT_EQ(d2["hex"], "");
  EXPECT_EQ(d1["link"], 1);
  EXPECT_EQ(d1["linkKey"].get<std::string>().size(), 64u);
  EXPECT_EQ(d1["linkKey"], d2["linkKey"]) << "stable per link";
  EXPECT_NE(d1["linkKey"], d3["linkKey"]);
  // A realtime event has no JSON form here: the result is empty, so callers must test it before
  // dereferencing.
  EXPECT_FALSE(event_json(Event(Event::Realtime{{1}, 1}), own, host, 0));
}

TEST(OfflineAddr, ParseScopedIp) {
  struct Case {
    const char* text;
    const char* error;  // "" when accepted
    std::optional<std::uint32_t> scope;
  };
  // The link-local rows use different addresses because a scope is remembered per address, and a
  // repeated one could show an earlier row's scope. The rows also fix the limits: 4294967295 is
  // the largest 32-bit value and one more is refused, a leading plus is accepted, text after a
  // second percent sign is ignored, and so is any suffix on an IPv4 address.
  const Case cases[] = {
      {"fe80::1%4", "", 4},
      {"fe80::2%x", "invalid argument: scope id", std::nullopt},
      {"fe80::3%", "invalid argument: scope id", std::nullopt},
      {"fe80::4%-1", "invalid argument: scope id", std::nullopt},
      {"fe80::5%+", "invalid argument: scope id", std::nullopt},
      {"fe80::6%4294967296", "invalid argument: scope id", std::nullopt},
      {"fe80::7%4294967295", "", 4'294'967'295u},
      {"fe80::8%+7%9", "", 7},
      {"10.0.0.2%x", "", std::nullopt},
      {"10.0.0", "invalid argument: ip", std::nullopt},
      {"", "invalid argument: ip", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = parse_scoped_ip(c.text);
    EXPECT_EQ(r ? "" : r.error().shown(), c.error) << c.text;
    if (r) {
      EXPECT_EQ(r->port, 0) << c.text;
      EXPECT_EQ(recorded_scope(*r), c.scope) << c.text;
      // The parsed scope isn't put in the address itself, whose scope_id stays 0. It is kept aside
      // and found again through recorded_scope.
      EXPECT_EQ(r->scope_id, 0u) << c.text;
    }
  }
  // This text has no scope, yet the address prints with %4 below, because the first row of the
  // table recorded scope 4 for fe80::1. The check therefore depends on the loop having run first.
  const auto a = parse_scoped_ip("fe80::1");
  ASSERT_TRUE(a);
  EXPECT_EQ(peer_addr(*a, 9).to_string(), "[fe80::1%4]:9");
  EXPECT_EQ(peer_addr(*parse_scoped_ip("10.0.0.2"), 9).to_string(), "10.0.0.2:9");
}

TEST(OfflineBeacon, Backoff) {
  // The delay is 200 ms doubled i times and capped at 10,000: i = 5 gives 6,400, and i = 6 would
  // give 12,800, so the cap applies.
  const std::uint64_t want[] = {200, 400, 800, 1'600, 3'200, 6'400, 10'000, 10'000};
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(beacon_backoff(i)).count(),
              static_cast<std::int64_t>(want[i]));
  }
  // The largest attempt count must give the cap too; doubling or shifting that many times without
  // a bound would overflow.
  EXPECT_EQ(beacon_backoff(UINT32_MAX), std::chrono::milliseconds(10'000));
}

// Two offline states that are contacts of each other under one nearby secret.
struct Pair {
  // Declared before the sides because members are built in order and each Side takes its executor
  // from the runtime. It is also destroyed after them.
  runtime::Runtime rt;
  Side a{rt}, b{rt};
  Pair() {
    a.host->own_id = id32(0xa);
    b.host->own_id = id32(0xb);
    // Each side lists the other's id with the same secret, which is what lets one recognise the
    // other's beacon. Changing the secret on one side only would make them strangers.
    a.host->contacts = {{id32(0xb), ByteArray<32>{0x5e}}};
    b.host->contacts = {{id32(0xa), ByteArray<32>{0x5e}}};
    (void)refresh_keys(a.ref());
    (void)refresh_keys(b.ref());
    // The first port, 40,000, is the one that a's beacon announces: b records and dials it,
    // although the sender address passed in has port 0.
    std::lock_guard lk(a.state->ports.m);
    a.state->ports.value = {40'000, 47'900};
  }
};

TEST(OfflineBeacon, Handling) {
  WXR_IN_NETNS([]() -> std::string {
    std::string out;
    // Failures are gathered as text instead of ending the run, so one run can name several failed
    // steps.
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) out += what + "; ";
    };
    {
      // Matched with offline mode off: recorded, dialled and answered, no connect.
      Pair p;
      p.b.ref().on_beacon(p.a.ref().build_beacon(), kLoop);
      const SeenPeers seen = p.b.seen();
      check(seen.size() == 1 && seen.begin()->first == hex_lower(id32(0xa)) &&
                seen.begin()->second.first == "127.0.0.1:40000" &&
                seen.begin()->second.second == p.b.t,
            "recorded");
      check(p.b.dials() == 1 && p.b.host->dials[0].second.to_string() == "127.0.0.1:40000",
            "dialled");
      check(p.b.replied(kLoop) == p.b.t, "answered");
      check(p.b.state->connects.load() == 0, "no connect");
      // The reply spacing: 5,000 ms later none, 5,001 ms later one.
      const std::uint64_t first = p.b.t;
      p.b.t += 5'000;
      p.b.ref().on_beacon(p.a.ref().build_beacon(), kLoop);
      check(p.b.replied(kLoop) == first, "no reply within 5,000 ms");
      // The gap counts from the last reply sent, so the beacon left unanswered at 5,000 ms doesn't
      // restart it and one more millisecond is enough.
      p.b.t += 1;
      p.b.ref().on_beacon(p.a.ref().build_beacon(), kLoop);
      check(p.b.replied(kLoop) == first + 5'001, "a reply at 5,001 ms");
      // A link-local sender with a known scope.
      const auto ll = parse_scoped_ip("fe80::1%4");
      check(ll.has_value(), "scoped");
      p.b.ref().on_beacon(p.a.ref().build_beacon(), *ll);
      // The record is keyed by contact, so this beacon replaces the loopback address in the same
      // entry, and begin() still finds it.
      check(p.b.seen().begin()->second.first == "[fe80::1%4]:40000", "link-local text");
    }
    {
      // The own nonces: the 64th-last is still known, the 65th-last not.
      Pair p;
      const Bytes first = p.a.ref().build_beacon();
      // With the first beacon these make 64, so the first is just within the remembered nonces.
      // The single build after the next check pushes it out, and a reply is the sign that it's no
      // longer recognised.
      for (int i = 0; i < 63; ++i) (void)p.a.ref().build_beacon();
      p.a.ref().on_beacon(first, kLoop);
      check(!p.a.replied(kLoop), "the 64th-last own beacon ignored");
      (void)p.a.ref().build_beacon();
      p.a.ref().on_beacon(first, kLoop);
      check(p.a.replied(kLoop).has_value(), "the 65th-last is not own");
    }
    {
      // A stranger: restricted, nothing at all; unrestricted, a reply and a connect.
      Pair p;
      testing::Recorder rec;
      MeshNode target = testing::start_node(p.rt, &rec);
      MeshNode mine = testing::start_node(p.rt);
      {
        std::lock_guard lk(p.b.state->mesh.m);
        p.b.state->mesh.value = mine;
      }
      // The beacon carries no contact entries, so it matches nobody, but it announces a real
      // listening port, so that a connect can succeed.
      const Bytes stranger_beacon = mesh::beacon::build(1, target.port(), {}, 0);
      // The restricted case has to come first: once a reply is recorded for this address, its
      // absence could no longer be checked.
      p.b.state->restrict_inbound = true;
      p.b.ref().on_beacon(stranger_beacon, kLoop);
      check(!p.b.replied(kLoop) && p.b.seen().empty() && p.b.dials() == 0 &&
                p.b.state->connects.load() == 0,
            "restricted stranger: nothing");
      p.b.state->restrict_inbound = false;
      p.b.ref().on_beacon(stranger_beacon, kLoop);
      check(p.b.replied(kLoop).has_value(), "unrestricted stranger: a reply");
      // The connect completes on the runtime's threads, so the link is polled for; the reply time
      // is already there when on_beacon returns.
      check(eventually([&] { return mine.links().size() == 1; }), "and a connect");
      check(p.b.seen().empty() && p.b.dials() == 0, "but no record or dial");
      // Off the local network: no reply.
      const SocketAddr far = SocketAddr::v4({10, 99, 0, 5}, 0);
      p.b.ref().on_beacon(stranger_beacon, far);
      check(!p.b.replied(far), "no reply off the local network");
      mine.stop();
      target.stop();
    }
    {
      // No reply larger than a stranger's datagram; a contact is answered anyway.
      Pair p;
      // Ids 100 to 107 don't clash with a's id, 10, so a remains a contact and the total is nine.
      for (std::uint8_t i = 0; i < 8; ++i) p.b.host->contacts.push_back({id32(100 + i), {i}});
      (void)refresh_keys(p.b.ref());  // 9 contacts: a 271-byte reply
      p.b.ref().on_beacon(mesh::beacon::build(1, 2, {}, 0), kLoop);
      check(!p.b.replied(kLoop), "79 bytes draw no 271-byte reply");
      // Same address and same clock time as the refused stranger. The answer shows that a refused
      // beacon leaves no reply time behind to hold back the next one.
      p.b.ref().on_beacon(p.a.ref().build_beacon(), kLoop);
      check(p.b.replied(kLoop).has_value(), "a contact is answered");
    }
    return out;
  });
}

TEST(OfflineBeacon, StopDuringBackoffInstallsNoSocket) {
  WXR_IN_NETNS([]() -> std::string {
    runtime::Runtime rt;
    Side s(rt);
    asio::io_context io;
    asio::ip::udp::socket taken(io);
    taken.open(asio::ip::udp::v4());
    // Holding the beacon port on every IPv4 address makes the bind fail, which sends start_beacon
    // into its back-off.
    taken.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), mesh::beacon::kPort));
    start_beacon(s.ref());
    std::this_thread::sleep_for(300ms);  // inside the back-off: 200, then 400 ms
    stop_beacon(*s.state);
    // The port is freed only after the stop. Freed earlier, a retry could rightly succeed; left
    // taken, a retry would fail anyway and the test would prove nothing.
    taken.close();
    std::this_thread::sleep_for(1'500ms);  // past the next bind attempt
    std::lock_guard lk(s.state->beacon_socket.m);
    if (s.state->beacon_socket.value) return "a socket was installed after the stop";
    std::lock_guard lk2(s.state->beacon_rx_task->m);
    if (s.state->beacon_rx_task->value) return "a receive task was installed";
    return "";
  });
}

// Restricted "offline.refresh": loopback links stay in both forms, a LAN link whose
// contact was heard 31 s ago goes, and a contact whose consent was withdrawn loses
// its entry and every link from its address.
TEST(OfflineRefresh, RestrictedPrunesLinksAndPeers) {
  WXR_IN_NETNS([]() -> std::string {
    if (std::system("ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.3/32 dev lo") != 0) {
      return "skip: cannot add addresses";
    }
    runtime::Runtime rt;
    Side s(rt);
    const ByteArray<32> stale = id32(1), withdrawn = id32(2);
    s.host->own_id = id32(9);
    s.host->protect = true;
    s.host->contacts = {{stale, ByteArray<32>{1}}};  // the other withdrew its consent
    // Started without an accept filter, so all four links get in and only the refresh can remove
    // them.
    MeshNode node = testing::start_node(rt);
    {
      std::lock_guard lk(s.state->mesh.m);
      s.state->mesh.value = node;
    }
    {
      // The stale contact's 31,000 ms is past the 30,000 ms limit for a sighting, while the
      // withdrawn one, heard 1,000 ms ago, is well within it. Its removal can thus come only from
      // its absence among the contacts.
      std::lock_guard lk(s.state->seen_peers.m);
      s.state->seen_peers.value = {{hex_lower(stale), {"10.9.0.1:5", s.t - 31'000}},
                                   {hex_lower(withdrawn), {"10.9.0.3:5", s.t - 1'000}}};
    }
    std::vector<testing::BarePeer> peers;
    peers.emplace_back(testing::loop4(node.port()));
    peers.emplace_back(testing::mapped_loop(node.port()));
    // A connection to one of the host's own addresses normally has that address as its source too,
    // so this peer looks to the node like 10.9.0.1. Its port differs from the recorded 5, so the
    // match must go by IP alone.
    peers.emplace_back(*SocketAddr::parse("10.9.0.1:" + std::to_string(node.port())));
    peers.emplace_back(*SocketAddr::parse("10.9.0.3:" + std::to_string(node.port())));
    for (const auto& p : peers) {
      if (!p.connected()) return "a peer did not connect";
    }
    if (!eventually([&] { return node.links().size() == 4; })) return "four links";
    const auto r = offline_dispatch(s.ref(), "offline.refresh", Json::object());
    if (!r || *r != Json::object()) return "refresh: " + (r ? r->dump() : r.error().shown());
    // The links are read straight after the refresh, without polling, so the pruning must be done
    // when the call returns. Unmapping gives both loopback forms the same text.
    std::vector<std::string> left;
    for (const LinkInfo& l : node.links()) left.push_back(l.addr.unmapped().to_string());
    std::sort(left.begin(), left.end());
    std::string out;
    if (left.size() != 2 || !left[0].starts_with("127.0.0.1:") ||
        !left[1].starts_with("127.0.0.1:")) {
      out += "links left: " + ::testing::PrintToString(left) + "; ";
    }
    const SeenPeers seen = s.seen();
    // The stale contact keeps its entry though its link is gone: age closes links, while only the
    // lost consent removes the record.
    if (seen.size() != 1 || !seen.contains(hex_lower(stale))) out += "the withdrawn entry stays; ";
    node.stop();
    return out;
  });
}

}  // namespace
}  // namespace wxr::mesh
