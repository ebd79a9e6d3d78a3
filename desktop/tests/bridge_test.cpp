/*
 * Exercises the path between the page and the engine: engine_start, engine_request and the
 * forwarding of events back to the page. A fake factory takes the place of the real engine and
 * notes each construction, its arguments and its thread, while a shared record collects the
 * requests. Most tests call a command by name, then compare the answer with what reached the
 * engine, the log, the disk and the key store. They hold the shell to starting one engine,
 * refusing bad requests before the engine sees them, and keeping blocking engine calls off the
 * runtime's threads.
 */
#include "desktop/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "desktop/app_config.h"
#include "desktop/off_rt.h"
#include "desktop/testing/fake_engine_factory.h"
#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::Answers;
using testing::err_text;
namespace fs = std::filesystem;

class BridgeTest : public testing::ShellTest {
 protected:
  // Engines the factory makes and the one start_engine() puts in the slot share one record.
  BridgeTest() { factory.record = record; }
  // Installs the start command with the fake factory and no bootstrap peers. start() calls it each
  // time, which replaces the handler but leaves a running engine in its slot.
  App& app_with_bridge() {
    App& a = the_app();
    install_engine_start(a.commands, bridge_parts, factory.factory(), "");
    return a;
  }
  fs::path dir() { return tmp.path / "data/profiles/default"; }
  std::string log_text() { return testing::read_file(tmp.path / "data/desktop.log"); }

  Answer start() {
    app_with_bridge();
    return answer_of("engine_start");
  }
  Answer request(std::string method, json params) {
    return answer_of("engine_request", json{{"method", std::move(method)}, {"params", params}});
  }
  // Copies under the record's mutex because engine calls arrive on other threads; the copy can
  // then be indexed without the lock.
  std::vector<testing::EngineRecord::Request> requests() {
    std::lock_guard lk(factory.record->m);
    return factory.record->requests;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method);
    return out;
  }
  // Gives null both when the slot is empty and when its engine is not a FakeEngine, so callers
  // test the result before using it.
  std::shared_ptr<testing::FakeEngine> running() {
    auto e = running_engine(the_app().engine_slot);
    return e ? std::dynamic_pointer_cast<testing::FakeEngine>(*e) : nullptr;
  }

  testing::FakeFactory factory;
};

// A profile with data needs its key in the keychain.
void seed_key(testing::FakeKeyStore& k) {
  k.items[testing::FakeKeyStore::key(config::kIdentifier, store_key_account())] =
      std::string(64, 'a');
}

// The answer's value; an error as "<error: text>".
json ok_value(const Answer& a) {
  return a.kind == Answer::Kind::Ok ? a.value : json("<error: " + a.value.dump() + ">");
}

// ---------------------------------------------------------------------------------
// engine_start

TEST_F(BridgeTest, StartsOnceForConcurrentCallsAndAnswersInfo) {
  // Keeps the first construction busy long enough for the second call to arrive in the middle of
  // it.
  factory.delay = std::chrono::milliseconds(100);
  factory.answer = [](std::string_view m,
                      std::string_view) -> std::expected<std::string, std::string> {
    return m == "info" ? std::string(R"({"port":4433})") : std::string("{}");
  };
  app_with_bridge();
  Answers a, b;
  call("engine_start", json::object(), {}, &a);
  call("engine_start", json::object(), {}, &b);
  // The engine's answer reaches the page as its value, not as a text of it.
  EXPECT_EQ(ok_value(a.first()), json({{"port", 4433}}));
  EXPECT_EQ(ok_value(b.first()), json({{"port", 4433}}));
  // One construction for two calls: the second waited for the first and then found its engine
  // running.
  EXPECT_EQ(factory.constructions(), 1u);
  // The second call asked the running engine for "info" only.
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"power", "ip.mode", "foreground", "info", "info"}));
}

TEST_F(BridgeTest, ConstructsWithTheProfileTheStoreKeyAndTheConfiguration) {
  ASSERT_EQ(start().kind, Answer::Kind::Ok);
  ASSERT_EQ(factory.constructions(), 1u);
  // Copies what the factory was given, so the checks below see the arguments themselves and not
  // their effects.
  const auto c = factory.made[0];
  EXPECT_EQ(c.data_dir, dir().string());
  EXPECT_EQ(c.config, R"({"bootstrap":[],"helpOthers":true,"ipHideDefault":"off"})");
  // The key handed over is the profile's key in the keychain.
  ASSERT_EQ(keys.items.size(), 1u);
  EXPECT_EQ(c.key_hex, keys.items.begin()->second);
  EXPECT_TRUE(fs::is_directory(dir()));
  // The profile's lock stays with the App after the start has answered.
  EXPECT_TRUE(the_app().lock_file.value.has_value());
}

TEST_F(BridgeTest, TheSettingsFilesBootstrapPeersReachTheEngineChecked) {
  testing::write_file(tmp.path / "data/settings.json",
                      R"({"bootstrap":["127.0.0.1:4000","peer.example:4000","[::1]:4001"]})");
  App& a = the_app();
  // The peer given here does not turn up in the expected list below: the list in the settings file
  // takes its place instead of adding to it.
  install_engine_start(a.commands, bridge_parts, factory.factory(), "10.0.0.1:7000");
  ASSERT_EQ(answer_of("engine_start").kind, Answer::Kind::Ok);
  ASSERT_EQ(factory.constructions(), 1u);
  // Of three entries the IPv4 and the IPv6 address remain. The host name is left out and logged,
  // and the start still succeeds.
  EXPECT_EQ(json::parse(factory.made[0].config)["bootstrap"],
            json({"127.0.0.1:4000", "[::1]:4001"}));
  EXPECT_NE(log_text().find(
                R"(settings.json: bootstrap peer "peer.example:4000" refused: not an IP address)"),
            std::string::npos)
      << log_text();
}

TEST(EngineConfig, SplitsTheBootstrapSettingWithoutTrimming) {
  EXPECT_EQ(engine_config(""), R"({"bootstrap":[],"helpOthers":true,"ipHideDefault":"off"})");
  // Splitting at the commas gives "a", "", "b" and " c"; the empty piece is dropped and the space
  // before c is kept.
  EXPECT_EQ(engine_config("a,,b, c"),
            R"({"bootstrap":["a","b"," c"],"helpOthers":true,"ipHideDefault":"off"})");
  EXPECT_EQ(engine_config(",,"), R"({"bootstrap":[],"helpOthers":true,"ipHideDefault":"off"})");
}

TEST_F(BridgeTest, SendsTheStartRequestsInOrderFromTheCreatingThread) {
  ASSERT_EQ(start().kind, Answer::Kind::Ok);
  const auto r = requests();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0].method, "power");
  EXPECT_EQ(json::parse(r[0].params), json({{"charging", true}, {"unmetered", true}}));
  EXPECT_EQ(r[1].method, "ip.mode");
  // A profile without a remembered choice gets the mode "off" from the shell;
  // ModeMarkerCountsWhenItsMetadataCanBeRead covers the other case.
  EXPECT_EQ(r[1].params, R"({"mode":"off"})");
  EXPECT_EQ(r[2].method, "foreground");
  EXPECT_EQ(r[2].params, R"({"foreground":true})");
  EXPECT_EQ(r[3].method, "info");
  const auto made = factory.made[0];
  // Construction may block, so it must happen neither on a runtime thread nor on the caller's.
  EXPECT_FALSE(made.on_runtime);
  EXPECT_NE(made.thread, std::this_thread::get_id());
  EXPECT_NE(made.thread, the_app().rt().worker_id());
  // The three set-up requests follow on the thread that built the engine. "info" is left out of
  // this check and just has to stay off the runtime, as the next line tests.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i].thread, made.thread) << r[i].method;
  for (const auto& q : r) EXPECT_FALSE(q.on_runtime) << q.method;
  // The page heard what the start waited for, in order.
  const auto phases = platform.events_named("start-phase");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].second, "keyring");
  EXPECT_EQ(phases[1].second, "engine");
  // Events reach the page through the installed listener.
  auto e = running();
  ASSERT_TRUE(e && e->listener);
  e->listener->on_event(R"({"type":"message"})");
  // Polls for up to 5 s (500 x 10 ms), because on_event hands the text to an emitter and returns
  // before the page has it.
  for (int i = 0; i < 500 && platform.events_named("engine").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto events = platform.events_named("engine");
  ASSERT_EQ(events.size(), 1u);
  // An event goes to the page as a JSON string holding the text, unlike a request's answer, which
  // arrives as a parsed value.
  EXPECT_EQ(events[0].second, json(R"({"type":"message"})"));
}

TEST_F(BridgeTest, LogsEveryOutcomeAndPassesErrorsUnchanged) {
  // The factory fails until the error is reset, so the first start fails and the second one can
  // build an engine in the same App.
  factory.error = "io: no UDP socket";
  EXPECT_EQ(err_text(start()), "io: no UDP socket");
  factory.error.reset();
  EXPECT_EQ(start().kind, Answer::Kind::Ok);
  EXPECT_EQ(start().kind, Answer::Kind::Ok);  // the running engine's shortcut
  std::vector<std::string> lines;
  std::istringstream in(log_text());
  // Cuts off the time and the profile: "1700000000 [default] engine_start" becomes "engine_start".
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("] ") + 2));
  EXPECT_EQ(lines, (std::vector<std::string>{"engine_start", "engine failed: io: no UDP socket",
                                             "engine_start", "engine ready", "engine_start",
                                             "engine ready"}));
}

TEST_F(BridgeTest, StoreKeyErrorsReachThePageUnchanged) {
  keys.find_error = KeyStoreError{KeyStoreError::Kind::Unavailable, "no bus"};
  const std::string text = err_text(start());
  EXPECT_TRUE(text.starts_with("KEYSTORE_UNAVAILABLE: ")) << text;
  EXPECT_NE(text.find("no bus"), std::string::npos) << text;
  // The key is looked up before the engine is built, so a failing key store must not lead to a
  // construction.
  EXPECT_EQ(factory.constructions(), 0u);
  EXPECT_NE(log_text().find("engine failed: " + text), std::string::npos);
}

// A listing of every entry below `root` with its size, to compare before and after.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // A file is listed as path:size, so growth or truncation shows up as well as a new or missing
    // entry.
    out.push_back(e.path().string() +
                  (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : ""));
  }
  // Directory iteration has no fixed order, so two listings can be compared only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(BridgeTest, AnotherProcessHoldingTheProfileGivesStoreBusy) {
  testing::write_file(dir() / "store/index", "0123");
  seed_key(keys);
  const fs::path lock = tmp.path / "data/profiles/default.lock";
  // The child writes to ready once it has the lock; it then reads from hold, which keeps it alive
  // until the parent closes the other end.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // A real second process stands in for another running copy, so the lock is tested across
  // processes.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0666);
    // _exit skips the destructors and exit handlers the child inherited, which would otherwise act
    // on the parent's temporary folder and test state.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    // The read returns at end of file, once no writing end of hold is open. The child has closed
    // its own copy above, or it would keep itself waiting.
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  char c = 0;
  // Returns 1 once the lock is held. If the child failed, the pipe ends and read gives 0, so the
  // test stops here instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Taken after the child has created the lock file, so that file does not count as a change.
  const auto before = tree(tmp.path / "data/profiles");

  EXPECT_EQ(err_text(start()), std::string(kStoreBusy));
  // A refused start must leave the other process's profile as it was, down to the file sizes, and
  // the next line adds that no key is written either.
  EXPECT_EQ(tree(tmp.path / "data/profiles"), before);
  EXPECT_EQ(keys.stores, 0);
  EXPECT_FALSE(the_app().lock_file.value.has_value());
  EXPECT_EQ(factory.constructions(), 0u);

  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  // With the other process gone, the same application starts.
  EXPECT_EQ(start().kind, Answer::Kind::Ok);
}

TEST_F(BridgeTest, ModeMarkerCountsWhenItsMetadataCanBeRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool sends_mode;
  };
  // The metadata is read through links. A marker of any kind that resolves means the mode was
  // chosen before, so "ip.mode" is not sent; the dangling link cannot be resolved and counts as no
  // marker.
  const std::vector<Case> cases = {
      {"empty file", [](const fs::path& m) { testing::write_file(m, ""); }, false},
      {"folder", [](const fs::path& m) { fs::create_directories(m); }, false},
      {"link to a file",
       [](const fs::path& m) {
         testing::write_file(m.parent_path() / "target", "");
         fs::create_symlink(m.parent_path() / "target", m);
       },
       false},
      {"dangling link", [](const fs::path& m) { fs::create_symlink(m.parent_path() / "gone", m); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    testing::FakePlatform p(root.path);
    testing::FakeKeyStore k;
    testing::FakeFactory f;
    // The folder is made in advance, so the key is put in place too and the start does not depend
    // on making one.
    seed_key(k);
    fs::create_directories(root.path / "data/profiles/default");
    c.make(root.path / "data/profiles/default/ipmode.chosen");
    // Declared after the folder, platform, key store and factory it uses, so it is destroyed
    // before them.
    auto a = std::make_shared<App>(p, k, ShellOptions{});
    install_engine_start(a->commands, bridge_parts, f.factory(), "");
    Answers got;
    Invocation inv;
    inv.name = "engine_start";
    inv.resolver = got.resolver();
    invoke_handler(a, std::move(inv));
    ASSERT_EQ(got.first().kind, Answer::Kind::Ok) << err_text(got.first());
    std::vector<std::string> sent;
    for (const auto& r : f.record->requests) sent.push_back(r.method);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ip.mode"), c.sends_mode ? 1 : 0);
    a->shutdown();
  }
}

TEST_F(BridgeTest, FailedInfoKeepsNothingButTheLock) {
  // Atomic because the engine's answer reads it on another thread while the test changes it
  // between the starts.
  std::atomic<bool> fail_info{true};
  factory.answer = [&](std::string_view m,
                       std::string_view) -> std::expected<std::string, std::string> {
    if (m == "info" && fail_info) return std::unexpected(std::string("NOT_READY: store"));
    return std::string("{}");
  };
  EXPECT_EQ(err_text(start()), "NOT_READY: store");
  // The engine was built but its "info" failed, so it must not be left in the slot where requests
  // would find it.
  EXPECT_EQ(running_engine(the_app().engine_slot).error(), "ENGINE_NOT_STARTED: engine not started");
  // Releasing an engine may block as well, so it happens away from both the test's thread and the
  // runtime's worker.
  EXPECT_TRUE(factory.record->wait_released(std::chrono::seconds(5)));
  EXPECT_NE(factory.record->released_on, std::this_thread::get_id());
  EXPECT_NE(factory.record->released_on, the_app().rt().worker_id());
  EXPECT_TRUE(the_app().lock_file.value.has_value());
  fail_info = false;
  EXPECT_EQ(start().kind, Answer::Kind::Ok);
  // The retry builds a second engine, and the lock kept from the failed start does not stand in
  // the way of the same App.
  EXPECT_EQ(factory.constructions(), 2u);
}

// ---------------------------------------------------------------------------------
// engine_request

TEST_F(BridgeTest, RequestBeforeStartIsRefused) {
  EXPECT_EQ(err_text(request("info", json::object())), "ENGINE_NOT_STARTED: engine not started");
}

// Writing params out recurses; a deep value is refused before anything walks it.
TEST_F(BridgeTest, ParamsNestedPast64LevelsAreRefused) {
  auto e = start_engine();
  // Builds n arrays inside each other; nested(2) is [[]].
  const auto nested = [](std::size_t n) {
    return json::parse(std::string(n, '[') + std::string(n, ']'));
  };
  const std::size_t before = requests().size();
  EXPECT_EQ(request("info", nested(64)).kind, Answer::Kind::Ok);
  EXPECT_EQ(err_text(request("info", nested(65))), "JSON nested deeper than 64 levels");
  // The object counts as a level too: one for it and 64 for the arrays make 65.
  EXPECT_EQ(err_text(request("info", json{{"a", nested(64)}})),
            "JSON nested deeper than 64 levels");
  // Of the three requests only the one with 64 levels reached the engine.
  EXPECT_EQ(requests().size(), before + 1);
}

TEST_F(BridgeTest, AllowListPassesItsNamesAndRefusesTheRest) {
  const auto names = allowed_methods();
  // Adding or removing an allowed method means changing this number as well, so the list cannot
  // grow unnoticed.
  EXPECT_EQ(names.size(), 148u);
  // The names the front-end and the mesh need beyond the engine's own tables.
  for (std::string_view m : {"invite.redeemCode",
                             "invite.revoke",
                             "device.approve",
                             "device.revoke",
                             "protect.consent",
                             "contact.delete",
                             "unread",
                             "recovery.valid",
                             "recovery.suggest",
                             "file.cancel",
                             "file.pause",
                             "group.members",
                             "group.remove",
                             "viewonce.consume",
                             "invite.lobby",
                             "group.setPolicy",
                             "channel.missing",
                             "community.check",
                             "history.offer",
                             "file.deliverOffline",
                             "vouch.check",
                             "onion.set",
                             "anchor.set",
                             "offline.probe",
                             "offline.beacon",
                             "offline.beaconBytes",
                             "offline.connect",
                             "offline.allowed",
                             "offline.setRelay",
                             "offline.bridgeExpect",
                             "offline.drop.send",
                             "event.room.create",
                             "event.room.join",
                             "event.room.list",
                             "event.drop.offer",
                             "event.drop.chunk",
                             "event.drop.accepted",
                             "event.drop.cancel",
                             "event.drop.incoming",
                             "event.drop.accept",
                             "event.drop.decline",
                             "event.drop.recv",
                             "event.presence.tags",
                             "event.presence.heard",
                             "event.sos",
                             "event.duty",
                             "info",
                             "setName",
                             "ip.mode",
                             "live.card.verify",
                             "meet.media.stats"}) {
    EXPECT_TRUE(method_allowed(m)) << m;
  }
  auto e = start_engine();
  for (std::string_view m : names) {
    // Empty params keep the path check out of play, so this tests the names alone.
    EXPECT_EQ(request(std::string(m), json::object()).kind, Answer::Kind::Ok) << m;
  }
  EXPECT_EQ(requests().size(), names.size());
  // The shell sends "power" and "foreground" itself at the start, but the page may not. "Info" and
  // "send " show that names are compared exactly, with case and spaces.
  for (const char* m :
       {"power", "foreground", "recoveryKey", "restore", "call.plan", "Info", "send ", ""}) {
    EXPECT_EQ(err_text(request(m, json::object())), std::string("METHOD_NOT_ALLOWED: ") + m);
  }
  // The count has not moved, so the refusals came before the engine.
  EXPECT_EQ(requests().size(), names.size());
}

TEST_F(BridgeTest, PathParametersNeedAGrantOrTheCache) {
  start_engine();
  // Each row names a method and the parameter that holds its path: "dest" where the engine writes
  // a received file, "path" in the others.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"file.share", "path"},       {"backup.export", "path"},  {"backup.stage", "path"},
      {"history.import", "path"},   {"file.download", "dest"},  {"qr.decode", "path"},
      {"event.drop.offer", "path"}, {"event.drop.recv", "dest"},  {"viewonce.consume", "path"},
      {"gif.info", "path"},         {"history.offer", "path"}};
  for (const auto& [method, key] : rows) {
    SCOPED_TRACE(method);
    EXPECT_EQ(err_text(request(method, json{{key, "/home/u/secret.txt"}})),
              "PATH_NOT_ALLOWED: " + method + " may only use files you picked");
    // Values that are not texts are the engine's to judge.
    EXPECT_EQ(request(method, json{{key, 7}}).kind, Answer::Kind::Ok);
  }
  // One request per row: the number went through, the path that was not granted did not.
  EXPECT_EQ(requests().size(), rows.size());
  EXPECT_EQ(requests().back().params, R"({"path":7})");

  grant(the_app(), "/home/u/granted.bin");
  // The doubled slash still finds the grant, so paths are normalised before they are compared.
  EXPECT_EQ(request("file.download", json{{"dest", "/home/u//granted.bin"}}).kind,
            Answer::Kind::Ok);
  // Files in the profile's cache folder pass without a grant.
  const std::string cached = (tmp.path / "cache/default/qr.png").string();
  EXPECT_EQ(request("qr.decode", json{{"path", cached}}).kind, Answer::Kind::Ok);
  // A parameter of another method is not a path parameter.
  EXPECT_EQ(request("send", json{{"path", "/etc/passwd"}}).kind, Answer::Kind::Ok);
  // Params that are not an object are not tested.
  EXPECT_EQ(request("file.share", json::array({"/etc/passwd"})).kind, Answer::Kind::Ok);
}

TEST_F(BridgeTest, ParamsGoCompactInByteOrderAndAnswersComeBackAsTheirValues) {
  auto e = start_engine();
  e->answer = [](std::string_view m, std::string_view) -> std::expected<std::string, std::string> {
    if (m == "meet.media.open") return std::string(R"( {"port": 5001, "z":1} )");
    if (m == "live.swarm.open") return std::unexpected(std::string(R"(BAD: {"port":5002})"));
    return std::string("{}");
  };
  const auto a =
      request("send", json::parse(R"({"to":"x","body":{"z":1,"a":[{"y":2,"b":3}]},"A":0})"));
  // Keys are sorted by byte at every depth, so "A" comes before "body" and "b" before "y", and no
  // spaces are written.
  EXPECT_EQ(requests().back().params, R"({"A":0,"body":{"a":[{"b":3,"y":2}],"z":1},"to":"x"})");
  EXPECT_EQ(ok_value(a), json::object());
  EXPECT_EQ(ok_value(request("meet.media.open", json::object())), json({{"port", 5001}, {"z", 1}}));
  EXPECT_EQ(err_text(request("live.swarm.open", json::object())), R"(BAD: {"port":5002})");
  // Only the successful answer issued a port.
  const json ch = {{"__channel", 1}};
  EXPECT_EQ(answer_of("udp_open", json{{"port", 5001}, {"hello", false}, {"onRx", ch}}).kind,
            Answer::Kind::Ok);
  EXPECT_EQ(err_text(answer_of("udp_open", json{{"port", 5002}, {"hello", false}, {"onRx", ch}})),
            "port not issued by the engine");
  answer_of("udp_close", json{{"id", 1}});
}

TEST_F(BridgeTest, AnAcceptedModeChoiceIsRememberedAcrossStarts) {
  factory.answer = [](std::string_view m,
                      std::string_view p) -> std::expected<std::string, std::string> {
    // The engine refuses just the mode "Off" and accepts the rest, even a missing mode or a
    // number, so acceptance alone cannot explain a marker.
    if (m == "ip.mode" && p.find("Off") != std::string_view::npos) {
      return std::unexpected(std::string("BAD_MODE: Off"));
    }
    return std::string("{}");
  };
  ASSERT_EQ(start().kind, Answer::Kind::Ok);
  const fs::path marker = dir() / "ipmode.chosen";
  EXPECT_EQ(err_text(request("ip.mode", json{{"mode", "Off"}})), "BAD_MODE: Off");
  EXPECT_EQ(request("ip.mode", json::object()).kind, Answer::Kind::Ok);
  EXPECT_EQ(request("ip.mode", json{{"mode", 1}}).kind, Answer::Kind::Ok);
  // symlink_status does not follow links, so even a dangling link in the marker's place would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  EXPECT_EQ(request("ip.mode", json{{"mode", "everyone"}}).kind, Answer::Kind::Ok);
  EXPECT_TRUE(fs::is_regular_file(marker));
  // The file's existence is the whole message; its content stays empty.
  EXPECT_EQ(fs::file_size(marker), 0u);

  // A fresh engine in the same process: no "ip.mode" of its own.
  {
    // Emptying the slot stands in for a restart: the next start has to build a new engine but
    // finds the marker on disk.
    std::lock_guard lk(the_app().engine_slot.m);
    the_app().engine_slot.value = nullptr;
  }
  // Both engines write to one record, so this index separates the second start's requests from the
  // earlier ones.
  const std::size_t before = requests().size();
  ASSERT_EQ(start().kind, Answer::Kind::Ok);
  const auto r = requests();
  std::vector<std::string> later;
  for (std::size_t i = before; i < r.size(); ++i) later.push_back(r[i].method);
  EXPECT_EQ(later, (std::vector<std::string>{"power", "foreground", "info"}));
}

TEST_F(BridgeTest, OnlyAStartOnAnEmptyDataFolderMarksTheRunsOwnNewAccount) {
  ASSERT_EQ(start().kind, Answer::Kind::Ok);
  EXPECT_EQ(the_app().fresh_account.load(), FreshKey::kOffered);
  // Taking another account's part (a device link) ends the offer; a link that is
  // not one, or a malformed flag, does not.
  for (const auto& [params, fresh] :
       std::vector<std::pair<json, bool>>{{json{{"link", "x"}}, true},
                                          {json{{"link", "x"}, {"asDevice", "yes"}}, true},
                                          {json{{"link", "x"}, {"asDevice", false}}, true},
                                          {json{{"code", "WX-1"}, {"asDevice", true}}, false}}) {
    (void)request(params.contains("code") ? "invite.redeemCode" : "invite.redeem", params);
    // The state carries over from row to row, so the row that ends the offer has to come last; a
    // row placed after it would find the offer gone.
    EXPECT_EQ(the_app().fresh_account.load() == FreshKey::kOffered, fresh) << params.dump();
  }
}

TEST_F(BridgeTest, AStartOnAFolderWithDataIsNoNewAccount) {
  // A folder with data and no key would not start, and the flag could not be checked.
  seed_key(keys);
  testing::write_file(dir() / "n01", "x");
  ASSERT_EQ(start().kind, Answer::Kind::Ok);
  EXPECT_EQ(the_app().fresh_account.load(), FreshKey::kNo);
}

// ---------------------------------------------------------------------------------
// Forward and off_rt

TEST_F(BridgeTest, ForwardEmitsEveryEventInOrder) {
  auto fwd = std::make_shared<Forward>(bridge_parts(shared_app()).events);
  std::thread listener([&] {
    // The number in each event lets the loop below detect a lost, repeated or swapped one.
    for (int i = 0; i < 10000; ++i) fwd->on_event(R"({"type":"n","i":)" + std::to_string(i) + "}");
  });
  // Joined before the Forward is released, so that no call to on_event can meet an object that is
  // going away.
  listener.join();
  fwd.reset();  // emits what is queued, then ends
  const auto events = platform.events_named("engine");
  ASSERT_EQ(events.size(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(events[i].second, json(R"({"type":"n","i":)" + std::to_string(i) + "}")) << i;
  }
}

// The engine in the slot forwards its events through the shell, which owns the slot:
// a strong hold there would keep the shell alive for ever.
TEST_F(BridgeTest, AStartedEngineDoesNotKeepTheShellAlive) {
  ASSERT_EQ(start().kind, Answer::Kind::Ok);
  ASSERT_NE(running(), nullptr);
  // Does not own the App, so it expires as soon as the last owner lets go.
  std::weak_ptr<App> weak = app;
  app->shutdown();
  // Drops the fixture's own hold; any owner still left after that belongs to the engine or to a
  // thread that is finishing.
  app.reset();
  // Threads that carried the start may still be dropping their hold.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(weak.expired());
}

TEST_F(BridgeTest, ForwardDoesNotWaitForAStalledPage) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // Blocks the emitter inside its first emit. Each copy of the shared future waits for the same
  // promise.
  platform.before_emit = [released](std::string_view) { released.wait(); };
  auto fwd = std::make_shared<Forward>(bridge_parts(shared_app()).events);
  // Each call returns while the emitter is stuck in the page's emit.
  for (int i = 0; i < 100; ++i) fwd->on_event(R"({"type":"x"})");
  // Nothing has reached the page, yet all 100 calls came back, so the events are queued.
  EXPECT_EQ(platform.events_named("engine").size(), 0u);
  // The gate must open before the reset, which waits for the queue to empty and would otherwise
  // hang.
  go.set_value();
  fwd.reset();
  EXPECT_EQ(platform.events_named("engine").size(), 100u);
}

TEST_F(BridgeTest, OffRtRunsOnAFreshThreadAndReportsAPanic) {
  runtime::Runtime& rt = the_app().rt();
  const auto worker = rt.worker_id();
  auto ran_on = rt.block_on(off_rt([] { return std::this_thread::get_id(); }));
  // The result has two layers: the outer one tells whether the task ran on the runtime, the inner
  // one whether the function returned.
  ASSERT_TRUE(ran_on && *ran_on);
  EXPECT_NE(**ran_on, worker);
  EXPECT_NE(**ran_on, std::this_thread::get_id());
  auto thrown =
      rt.block_on(off_rt([]() -> int { throw std::runtime_error("engine task stopped"); }));
  ASSERT_TRUE(thrown);
  // The answer is a fixed text; the exception's own message does not reach the caller.
  EXPECT_EQ(thrown->error(), "ENGINE_PANICKED: engine thread panicked");
}

TEST_F(BridgeTest, AnEngineThatThrowsAnswersThePanic) {
  auto e = start_engine();
  e->answer = [](std::string_view, std::string_view) -> std::expected<std::string, std::string> {
    throw std::runtime_error("engine task stopped");
  };
  // The same holds for the whole path of a request: an exception in the engine becomes an error
  // answer and does not end the process.
  EXPECT_EQ(err_text(request("info", json::object())), "ENGINE_PANICKED: engine thread panicked");
}

}  // namespace
}  // namespace wxr::desktop
