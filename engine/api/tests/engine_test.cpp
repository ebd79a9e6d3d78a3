/*
 * Drives whole engines through construction, requests, calls and release, and checks what they
 * leave on disk, among the process's threads and on their port. Jobs given to call() run on the
 * network runtime's thread while the caller waits; request_async() instead passes its answer to a
 * callback on a request worker. Once the network task has stopped, both ways of asking end in
 * EngineStopped's text. Bodies that open sockets run in a network namespace and return "" to pass
 * or a text to fail. Where a profile is reopened, the earlier engine's handle is dropped first.
 */
#include "api/engine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/engine_config.h"
#include "api/tests/engine_fixture.h"
#include "client/client_api_seams.h"
#include "client/store_keys.h"
#include "store/shred.h"
#include "store/store.h"
#include "transport/tests/netns.h"
#include "transport/udp.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
namespace fs = std::filesystem;

std::string shown(const std::expected<std::shared_ptr<Engine>, EngineError>& r) {
  return r ? "started" : r.error().shown();
}

// The stored "ip_mode" byte of a profile whose engine is gone; -1 when absent.
int stored_ip_mode(const std::string& dir) {
  ByteArray<32> k{};
  std::fill(k.begin(), k.end(), 0x5a);
  auto fs = FileStore::open_with_counter(dir, Secret<32>(k), FileStore::counter_path_for(dir));
  // -2 keeps a store that did not open apart from -1, which also covers a stored mode that is not
  // exactly one byte long.
  if (!fs) return -2;
  const auto v = (*fs)->get(client::keys::kIpMode);
  return v && v->size() == 1 ? (*v)[0] : -1;
}

// A UDP socket bound on [::]:port, IPv6 only; -1 when the bind fails.
int hold_v6(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With V6ONLY the bind leaves the IPv4 side of the port free, so the two families can be probed
  // apart. On success the caller owns the descriptor and must close it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a thread of this process has the name (the network runtime's "wxr", the
// request workers' "wxr-api").
bool thread_left(const std::string& name = "wxr") {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    // The comm file ends in a newline, so adding one makes the match exact: "wxr" does not match
    // "wxr-api". A thread that ends during the walk reads as empty text and does not match.
    if (read_text(e.path().string() + "/comm") == name + "\n") return true;
  }
  return false;
}

// Construction failures that stop before any socket exists: no namespace needed.
TEST(EngineConstruction, RefusalsBeforeTheNetwork) {
  TempDir t;
  // One byte short, one byte long and no key: the length is checked before anything is created, so
  // neither the directory nor its counter file may appear.
  for (std::size_t n : {31u, 33u, 0u}) {
    const std::string dir = t.sub("k" + std::to_string(n));
    auto r = Engine::create(dir, Bytes(n, 1), "{}", quiet());
    EXPECT_EQ(shown(r), "invalid argument: device_key must be 32 bytes");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(dir + ".ctr"));
  }
  struct Case {
    std::string config;
    const char* error;
  };
  // 70000 is above 65,535. In the bootstrap list the number 7 is passed over, while the string "x"
  // is refused. 1e400 is beyond a double's range, and the object plus 65 arrays make 66 levels
  // against the limit of 64.
  const Case cases[] = {
      {R"({"port":70000})", "invalid argument: port"},
      {R"({"relay":"host.example:1"})", "invalid argument: host.example:1"},
      {R"({"bootstrap":["127.0.0.1:9",7,"x"]})", "invalid argument: x"},
      {R"({"port":1e400})",
       "invalid argument: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {R"({"a":)" + std::string(65, '[') + std::string(65, ']') + "}",
       "invalid argument: JSON nested deeper than 64 levels"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(start(t.sub("c"), c.config)), c.error) << c.config;
  auto bad = start(t.sub("j"), "{\"port\": }");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().shown().starts_with("invalid argument: ")) << bad.error().shown();
  EXPECT_NE(bad.error().text.find("line 1, column 10"), std::string::npos) << bad.error().text;
}

TEST(EngineConstruction, AnUnreadableIdentityFailsAsIo) {
  TempDir t;
  const std::string dir = t.sub("p");
  {
    // The block closes this store before start() opens the same directory. It uses the engine's
    // own key, so the store itself opens and the five-byte identity is what fails.
    ByteArray<32> k{};
    std::fill(k.begin(), k.end(), 0x5a);
    auto s = FileStore::open_with_counter(dir, Secret<32>(k), FileStore::counter_path_for(dir));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->put("identity", as_bytes("short")));
    ASSERT_TRUE((*s)->put("contact/aa", as_bytes("x")));
  }
  auto r = start(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Io);
  EXPECT_EQ(r.error().text, client::open_error_text(client::OpenError::IdentityUnreadable));
}

TEST(EngineConstruction, ConfigurationValuesGivenToTheClient) {
  // Texts that are not objects configure as {}.
  for (const char* text : {"", "[]", "null", "5", "\"x\""}) {
    auto cfg = parse_json_text(text);
    ASSERT_TRUE(cfg) << text;
    auto c = client_settings(*cfg);
    ASSERT_TRUE(c) << text;
    EXPECT_TRUE(c->help_others && c->invite_public_addrs && c->lan_after_internet) << text;
    EXPECT_FALSE(c->ip_protect || c->accept_helpers || c->relay) << text;
    EXPECT_TRUE(c->bootstrap.empty()) << text;
    EXPECT_EQ(default_ip_mode(*cfg), client::IpMode::Unverified);
  }
  // Values of the wrong type fall back to the default without an error: "no" leaves help_others
  // true, 1 leaves ip_protect false, and 7 is dropped from the bootstrap list.
  const Json cfg = Json::parse(
      R"({"helpOthers":"no","ipProtect":1,"relay":"","linkLockS":5,"acceptHelpers":true,)"
      R"("lanAfterInternet":false,"bootstrap":["127.0.0.1:9",7],"ipHideDefault":"everyone"})");
  auto c = client_settings(cfg);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->help_others);
  EXPECT_FALSE(c->ip_protect);
  EXPECT_FALSE(c->relay);
  EXPECT_TRUE(c->accept_helpers);
  EXPECT_FALSE(c->lan_after_internet);
  ASSERT_EQ(c->bootstrap.size(), 1u);
  EXPECT_EQ(c->bootstrap[0], *SocketAddr::parse("127.0.0.1:9"));
  EXPECT_EQ(c->link_lock_s, 5u);
  EXPECT_EQ(c->relay_max_sessions, 4u);
  EXPECT_EQ(c->relay_day_bytes, 200'000'000u);
  EXPECT_EQ(c->relay_day_us, 3'600'000'000u);
  EXPECT_EQ(c->relay_rate, 256'000u);
  EXPECT_EQ(default_ip_mode(cfg), client::IpMode::Everyone);
  // The match is exact in case and type. 2 is the byte a profile stores for Everyone, yet as a
  // number in the configuration it counts for nothing.
  for (const char* mode : {R"({"ipHideDefault":"OFF"})", R"({"ipHideDefault":2})"}) {
    EXPECT_EQ(default_ip_mode(Json::parse(mode)), client::IpMode::Unverified) << mode;
  }
}

TEST(EngineConstruction, CounterFileSitsBesideTheTrimmedDirectory) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    // Adding ".ctr" to an untrimmed "a/prof/" would give "a/prof/.ctr", inside the directory. Both
    // spellings must give "prof.ctr" beside it.
    for (const std::string dir : {t.sub("a/prof/"), t.sub("b/prof")}) {
      auto e = start(dir);
      if (!e) return e.error().shown();
      (*e)->call([](Client& c, std::uint64_t) { (void)c.store().sync(); });
      const std::string parent = dir.substr(0, dir.find("/prof"));
      f.expect(fs::exists(parent + "/prof.ctr"), dir + ": no prof.ctr");
      f.expect(!fs::exists(dir + (dir.ends_with("/") ? "" : "/") + ".ctr"), dir + ": .ctr inside");
    }
    return f.out;
  });
}

TEST(EngineConstruction, PortFileAndPortSetting) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    // The engine handle is local, so the store and the port are released on return and the next
    // start can use the same directory. -1 stands for a failed start.
    auto port_of = [&](const std::string& dir, const std::string& cfg) -> int {
      auto e = start(dir, cfg);
      return e ? (*e)->port() : -1;
    };
    const std::string d = t.sub("p");
    fs::create_directories(d);
    write_text(d + "/port", "  4321\n");
    f.eq(port_of(d, ""), 4321, "port file with spaces");
    f.eq(read_text(d + "/port"), std::string("4321"), "port file after start");
    // A negative or textual port is ignored and the port file decides, whereas 70000 in the first
    // test is an error.
    f.eq(port_of(d, R"({"port":-1})"), 4321, "negative port ignored");
    f.eq(port_of(d, R"({"port":"7"})"), 4321, "string port ignored");
    f.eq(port_of(d, R"({"port":4323})"), 4323, "configured port");
    // The configured 4323 was written to the port file, so it replaces 4321 for later starts
    // without the setting.
    f.eq(port_of(d, ""), 4323, "restart binds the same port");
    // None of these texts is one port number in range, so the engine binds some other port and
    // writes that number over the text.
    for (const char* text : {"99999", "abc", "", "-5", "12 34"}) {
      const std::string dir = t.sub(std::string("b") + text);
      fs::create_directories(dir);
      write_text(dir + "/port", text);
      const int p = port_of(dir, "");
      f.expect(p > 0 && p != 99999,
               std::string("port file ") + text + " gave " + std::to_string(p));
      f.eq(read_text(dir + "/port"), std::to_string(p), std::string("rewritten ") + text);
    }
    const int sys = port_of(t.sub("missing"), R"({"port":0})");
    f.expect(sys > 0, "port 0 binds a system port");
    return f.out;
  });
}

TEST(EngineConstruction, AHeldIpv6PortGivesARandomIpv6Port) {
  WXR_IN_NETNS([]() -> std::string {
    // Held on IPv6 alone, so 4400 is still free on IPv4, and an engine that fell back to it would
    // be caught by the port comparison below.
    const int held = hold_v6(4400);
    if (held < 0) return "skip: no IPv6 in the namespace";
    TempDir t;
    auto e = start(t.sub("p"), R"({"port":4400})");
    if (!e) return e.error().shown();
    ::close(held);
    const std::uint16_t port = (*e)->port();
    if (port == 4400) return "bound the IPv4 port instead of a random IPv6 one";
    // A dual-stack socket holds its port on both families. (The namespace has no
    // route for the local-candidate probes, so the candidates cannot show it.)
    const int v6 = hold_v6(port);
    auto v4 = udp::bind_udp_std(SocketAddr::v4({0, 0, 0, 0}, port));
    if (v6 >= 0) ::close(v6);
    if (v6 >= 0 || v4) return "the socket is not dual-stack";
    return "";
  });
}

TEST(EngineConstruction, DefaultIpModeAndItsRestart) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    const std::string fresh = t.sub("fresh");
    (void)start(fresh);
    // The handle start() returned was a temporary, gone by the end of that statement, so the store
    // can be opened here. 1 is Unverified, saved at the first start.
    f.eq(stored_ip_mode(fresh), 1, "fresh profile");
    const std::string chosen = t.sub("chosen");
    {
      auto e = start(chosen);
      if (!e) return e.error().shown();
      (*e)->call([](Client& c, std::uint64_t now) {
        client::set_ip_mode(c, now, client::IpMode::Everyone);
      });
    }
    (void)start(chosen, R"({"ipHideDefault":"off"})");
    // ipHideDefault fills in the mode of a profile that has none. Here 2, Everyone, is already
    // stored, so "off" does not replace it.
    f.eq(stored_ip_mode(chosen), 2, "a chosen mode survives");
    const std::string caps = t.sub("caps");
    (void)start(caps, R"({"ipHideDefault":"OFF"})");
    f.eq(stored_ip_mode(caps), 1, "capitals give unverified");
    const std::string off = t.sub("off");
    (void)start(off, R"({"ipHideDefault":"off"})");
    f.eq(stored_ip_mode(off), 0, "off");
    return f.out;
  });
}

TEST(EngineRequest, EntryRefusesRuntimeThreadsAndReadsParameters) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    Engine& eng = **e;
    const std::uint64_t before = eng.bridge().requests.load();
    const std::string in_rt = "IN_RUNTIME: request() called from the engine runtime thread";
    // A request waits for work on the runtime's thread, and this one is made by a job that
    // occupies that thread. It would wait for itself, so it has to be refused.
    const auto from_job = eng.call([&](Client&, std::uint64_t) { return eng.request("info", ""); });
    f.eq(from_job ? std::string("ok") : from_job.error().shown(), in_rt, "from a job");
    runtime::Runtime other;
    const auto from_other = other.run([&] { return eng.request("bridge.stats", ""); });
    // There are two layers: the outer value tells whether run() gave a result, the inner one is
    // the request's own outcome. Unless the inner one is an error the text is "ok", and the check
    // fails.
    f.eq(from_other && !*from_other ? from_other->error().shown() : std::string("ok"), in_rt,
         "from another runtime");
    f.eq(eng.bridge().requests.load(), before, "refusals are not counted");

    // The first input ends at column 2, where more was due. 1e309 is above a double's largest
    // value, about 1.8e308.
    const struct {
      std::string params, part;
    } bad_params[] = {
        {"{", "line 1, column 2"},
        {R"({"n":1e309})", "number overflow parsing '1e309'"},
        {R"({"n":-1e400})", "number overflow"},
        {std::string(100'000, '[') + std::string(100'000, ']'), "JSON nested deeper than 64"},
    };
    for (const auto& c : bad_params) {
      auto bad = eng.request("info", c.params);
      f.expect(!bad && bad.error().shown().starts_with("invalid argument: ") &&
                   bad.error().text.find(c.part) != std::string::npos,
               "bad params " + c.part);
    }
    // Each of the four failures adds one, unlike the refusals on runtime threads above, which
    // leave the count alone.
    f.eq(eng.bridge().requests.load(), before + std::size(bad_params),
         "a failed request is counted");
    auto arr = eng.request("send", "[]");
    f.eq(arr ? std::string("ok") : arr.error().shown(), std::string("invalid argument: missing conv"),
         "[]");
    auto unk = eng.request("offline.zzz", "");
    f.eq(unk ? std::string("ok") : unk.error().shown(), std::string("UNKNOWN_METHOD: offline.zzz"),
         "offline");
    for (const char* m : {"call.x", "Info", ""}) {
      auto r = eng.request(m, "{}");
      f.eq(r ? std::string("ok") : r.error().shown(), "UNKNOWN_METHOD: " + std::string(m), m);
    }
    // The live methods are reached, the open ones with the engine's context.
    for (const char* m : {"live.swarm.open", "live.edge.open", "live.swarm.stats"}) {
      auto r = eng.request(m, "{}");
      f.eq(r ? std::string("ok") : r.error().shown(), std::string("BAD: meetingId"), m);
    }
    auto feat = eng.request("live.join", R"({"x":1})");
    f.eq(feat ? std::string("ok") : feat.error().shown(),
         std::string("invalid argument: missing invite"), "live.join without a link");
    return f.out;
  });
}

TEST(EngineRequest, InfoAndBridgeStats) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    const Json info = Json::parse(*(*e)->request("info", R"({"ignored":1})"));
    // The count is exact, so a key added to info has to be counted here too.
    f.eq(info.size(), 7u, "info keys");
    f.eq(info["identity"].get<std::string>().size(), 64u, "identity");
    f.expect(info["account"].is_string() && info["saved"].is_string(), "account and saved");
    f.eq(info["saved"].is_string() ? info["saved"].get<std::string>().size() : 0, 32u, "saved");
    f.eq(info["holdsRoot"], Json(true), "holdsRoot");
    f.eq(info["revoked"], Json(false), "revoked");
    const std::string port = std::to_string((*e)->port());
    f.expect(info["addrs"].is_array() && info["addrs"].size() >= 1, "addrs");
    for (const Json& a : info["addrs"]) {
      const std::string s = a.get<std::string>();
      f.expect(s.ends_with(":" + port), "addr " + s);
    }
    const Json s1 = Json::parse(*(*e)->request("bridge.stats", ""));
    const Json s2 = Json::parse(*(*e)->request("bridge.stats", ""));
    f.eq(s1.size(), 2u, "bridge.stats keys");
    f.expect(s2["requests"].get<std::uint64_t>() >= s1["requests"].get<std::uint64_t>() + 1,
             "bridge.stats counts itself");
    f.eq(s2["events"], Json(0), "events");
    return f.out;
  });
}

// What an asynchronous request ended with and where.
struct Ended {
  std::mutex m;
  std::condition_variable cv;
  std::optional<RequestEnd> end;
  std::string thread;  // the name of the thread done ran on
  bool inside_call = false;

  // The callback keeps a pointer to this object, which must stay alive until it has run. The
  // caller's id is taken when done() is called, so call it on the thread that makes the request,
  // or inside_call means nothing.
  RequestDone done() {
    return [this, caller = std::this_thread::get_id()](RequestEnd e) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lk(m);
      end = std::move(e);
      thread = name;
      inside_call = std::this_thread::get_id() == caller;
      // Notified with the lock held, so wait() cannot return, and its caller destroy this object,
      // before notify_all has finished.
      cv.notify_all();
    };
  }
  // What done got within the limit, shown as a text.
  std::string wait() {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return end.has_value(); }))
      return "no answer";
    // An exception crosses the threads as a pointer and is rethrown here to read its text; the
    // prefix keeps it apart from an error value.
    if (end->thrown) {
      try {
        std::rethrow_exception(end->thrown);
      } catch (const std::exception& x) {
        return std::string("thrown: ") + x.what();
      }
    }
    return end->answer ? end->answer->dump() : end->answer.error().shown();
  }
};

// The asynchronous request answers on a request worker, from any thread, with the
// value or the error; its done may hold the last handle, and the engine then ends
// on that worker.
TEST(EngineRequest, AsyncAnswersOnARequestWorker) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    const std::uint64_t before = (*e)->bridge().requests.load();
    {
      Ended got;
      (*e)->request_async("info", Json{{"ignored", 1}}, got.done());
      const std::string text = got.wait();
      f.expect(text.find("\"identity\"") != std::string::npos, "info: " + text);
      f.eq(got.thread, std::string("wxr-api"), "info's thread");
      f.expect(!got.inside_call, "answered inside the call");
    }
    {
      Ended got;
      // request() refuses a caller on a runtime thread, but the asynchronous form takes it.
      runtime::Runtime other;
      (void)other.run([&] { (*e)->request_async("send", Json::array(), got.done()); });
      f.eq(got.wait(), std::string("invalid argument: missing conv"), "from a runtime");
    }
    f.eq((*e)->bridge().requests.load(), before + 2, "both counted");

    Ended last;
    // The handle leaves e here and moves on into the callback below, which then owns the last one.
    std::shared_ptr<Engine> held = std::move(*e);
    // Taken before held is moved into the callback, since that pointer is empty from then on.
    Engine& eng = *held;
    eng.request_async("bridge.stats", Json::object(),
                      [held = std::move(held), d = last.done()](RequestEnd end) mutable {
                        d(std::move(end));
                        held.reset();
                      });
    f.expect(last.wait().find("\"requests\"") != std::string::npos, "bridge.stats");
    bool gone = false;
    // The callback answers first and lets go of the engine afterwards, so wait() can return while
    // the engine is still ending. The threads are polled for up to 1000 * 10 ms = 10 s.
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = !thread_left() && !thread_left("wxr-api");
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    f.expect(gone, "the engine's threads outlived its last handle");
    return f.out;
  });
}

TEST(EngineRequest, AsyncAfterTheNetworkTaskStoppedEndsInEngineStopped) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    (*e)->stop_network_for_tests();
    Ended got;
    (*e)->request_async("info", Json::object(), got.done());
    const std::string text = got.wait();
    // The stop arrives as an exception inside RequestEnd, not as an error value and not thrown at
    // the caller of request_async().
    return text == "thrown: engine task stopped" ? "" : text;
  });
}

TEST(EngineCall, ConcurrentCallersGetTheirOwnResultsWhole) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int th = 0; th < 8; ++th) {
      ts.emplace_back([&, th] {
        for (int i = 0; i < 1000; ++i) {
          // Each call asks for a number of its own: thread 3 at i = 42 wants 300,042. With i below
          // 1000 the threads' ranges cannot overlap, so a reply handed to the wrong caller shows.
          const int want = th * 100'000 + i;
          if ((*e)->call([want](Client&, std::uint64_t) { return want; }) != want) ++wrong;
        }
      });
    }
    for (auto& th : ts) th.join();
    if (wrong.load() != 0) return std::to_string(wrong.load()) + " crossed results";
    const std::string big = (*e)->call([](Client&, std::uint64_t) {
      std::string s(10'000'000, 'x');
      s.back() = 'y';
      return s;
    });
    if (big.size() != 10'000'000 || big.back() != 'y') return "large result cut";
    // A media datagram for a peer without a connection goes nowhere, silently.
    ByteArray<32> nobody{};
    nobody.fill(0x42);
    if (!(*e)->poster().post(media_job(nobody, Bytes(100, 1)))) return "media job refused";
    // That the post was taken does not tell how the job ran, so this request checks that the
    // network task still works.
    if (!(*e)->request("info", "")) return "engine broken after the media job";
    return "";
  });
}

TEST(EngineCall, AStoppedNetworkTaskThrows) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    (*e)->stop_network_for_tests();
    try {
      (void)(*e)->request("info", "");
      return "no throw";
    } catch (const EngineStopped& x) {
      if (std::string(x.what()) != "engine task stopped") return x.what();
    }
    return "";
  });
}

TEST(EngineCall, AJobDroppedUnrunThrows) {
  runtime::Runtime rt;
  // Nothing takes jobs from this channel, so a queued job stays unrun and the test decides when it
  // is dropped.
  auto [poster, jobs] = udp::make_job_channel<Client>(runtime::Notify(rt.executor()));
  std::string what;
  std::thread caller([&, p = poster] {
    try {
      call_on(p, [](Client&, std::uint64_t) { return 1; });
    } catch (const EngineStopped& x) {
      what = x.what();
    }
  });
  while (jobs.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above makes sure the job is queued first. Closing then drops it unrun, which ends the
  // reply channel and wakes the caller. Closing earlier would give the other failure, a post to a
  // closed channel, which the last check covers.
  jobs.close();
  caller.join();
  EXPECT_EQ(what, "engine task alive: reply channel closed");
  EXPECT_THROW(call_on(poster, [](Client&, std::uint64_t) {}), EngineStopped);
}

TEST(EngineLifecycle, ReleaseStopsEverythingAndFreesThePort) {
  WXR_IN_NETNS([]() -> std::string {
    // Static because the observer below captures nothing, and atomic because wipes may run on
    // other threads.
    static std::atomic<const void*> watch{nullptr};
    static std::atomic<bool> wiped{false};
    secret_testing::set_wipe_observer([](const void* p, std::size_t n) {
      const auto* w = static_cast<const char*>(watch.load());
      const auto* q = static_cast<const char*>(p);
      // Tests two half-open ranges for overlap. A 32-byte wipe starting 16 bytes before w counts,
      // since w < q + 32; one that ends exactly at w does not.
      if (w && q < w + sizeof(crypto::Identity) && w < q + n) wiped = true;
    });
    TempDir t;
    std::uint16_t port = 0;
    {
      auto e = start(t.sub("p"));
      if (!e) return e.error().shown();
      port = (*e)->port();
      // Once the engine is released this address is compared but no longer read through.
      watch = (*e)->call([](Client& c, std::uint64_t) -> const void* { return &c.identity(); });
      // Both thread names must be seen now, or their absence after the release would prove
      // nothing.
      if (!thread_left()) return "no wxr thread while running";
      if (!thread_left("wxr-api")) return "no request worker while running";
      std::shared_ptr<Engine> last = std::move(*e);
      // The last handle goes on a thread that is not the engine's, and the join waits until the
      // reset there has returned.
      std::thread([l = std::move(last)]() mutable { l.reset(); }).join();
    }
    secret_testing::set_wipe_observer(nullptr);
    // There is no polling here: the release itself must not return before the engine's threads
    // have ended.
    if (thread_left()) return "a wxr thread is left";
    if (thread_left("wxr-api")) return "a request worker is left";
    if (!wiped.load()) return "the client's identity was not wiped";
    TempDir t2;
    // A fresh profile asks for the port the first engine had, so a socket still open would fail
    // the start or give another port.
    auto again = start(t2.sub("q"), R"({"port":)" + std::to_string(port) + "}");
    if (!again) return again.error().shown();
    if ((*again)->port() != port) return "the port did not bind again";
    return "";
  });
}

}  // namespace
}  // namespace wxr::api
