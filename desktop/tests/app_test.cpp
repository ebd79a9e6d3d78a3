/*
 * Drives the shell without a real desktop: quitting, window events, start-up, menus, deep links,
 * the log and the runtime. A fake platform records what the shell asks of it, and a fake engine's
 * record tells which thread sent each request and released the engine. The clock and the sleeper
 * are replaced, so time moves when a test moves it and a timed wait ends at once. Tests that need
 * a full run build a Shell with its own App; the others call the handlers on the fixture's App.
 */
#include "desktop/app.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <thread>

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::err_text;
using testing::read_file;

class AppTest : public testing::ShellTest {
 protected:
  // The clock reads now, which the tests set by hand. The sleeper records the wait and returns, so
  // a 20 s fuse burns down immediately.
  AppTest() {
    options.clock = [this] { return std::chrono::system_clock::time_point(now.load()); };
    options.sleeper = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(sleep_m);
      sleeps.push_back(d);
    };
  }

  // Returns a copy made under the lock, since waits can be recorded on another thread while the
  // test compares.
  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lk(sleep_m);
    return sleeps;
  }
  void count_saves() {
    the_app().winstate.save = [this](App&) { ++saves; };
  }
  WindowEvent event(WindowEvent::Kind kind) {
    WindowEvent e;
    e.kind = kind;
    return e;
  }

  // Starts at 1,700,000,000 s after the epoch, the number LogLines expects in its first line.
  std::atomic<std::chrono::system_clock::duration> now{std::chrono::seconds(1'700'000'000)};
  std::mutex sleep_m;
  std::vector<std::chrono::milliseconds> sleeps;
  int saves = 0;
};

TEST_F(AppTest, TwoQuitRequestsGiveOneAnnouncementAndOneFuse) {
  on_menu_event(shared_app(), "quit");
  on_menu_event(shared_app(), "quit");
  EXPECT_EQ(platform.wait_exit(5s), 0);
  // One entry means that the second request lit no second fuse; the exit with code 0 comes from
  // this one running out.
  EXPECT_EQ(slept(), std::vector<std::chrono::milliseconds>{20s});
  const auto announced = platform.events_named("close-requested");
  ASSERT_EQ(announced.size(), 1u);
  // The payload tells the page whether this is a quit (true) or just the window's close button
  // (false).
  EXPECT_EQ(announced[0].second, true);
  EXPECT_TRUE(the_app().quitting.load());
  EXPECT_EQ(platform.exits.size(), 1u);
}

TEST_F(AppTest, AppCloseWithQuitExitsAtOnceAndReleasesTheEngineElsewhere) {
  start_engine();
  const auto main_thread = std::this_thread::get_id();
  const Answer a = answer_of("app_close", json{{"quit", true}});
  EXPECT_EQ(a.kind, Answer::Kind::Ok);
  // A zero timeout demands that the exit was already requested when the answer arrived, with no
  // fuse in between.
  EXPECT_EQ(platform.wait_exit(0ms), 0);
  EXPECT_TRUE(the_app().quitting.load());
  EXPECT_TRUE(slept().empty());
  // The release happens on another thread, so both waits must pass before released_on is read.
  ASSERT_TRUE(the_app().wait_for_releases(5s));
  ASSERT_TRUE(record->wait_released(5s));
  EXPECT_NE(record->released_on, main_thread);
  EXPECT_EQ(the_app().engine_slot.value, nullptr);
}

TEST_F(AppTest, ExitRequestsAndCloseRequests) {
  const auto& a = shared_app();
  // The close button asks the page; the window stays.
  EXPECT_FALSE(on_window_event(*a, event(WindowEvent::Kind::CloseRequested)));
  EXPECT_EQ(platform.events_named("close-requested").at(0).second, false);
  // An exit with a code passes; one without is turned into the quit protocol.
  EXPECT_TRUE(on_run_event(a, 3));
  EXPECT_FALSE(on_run_event(a, std::nullopt));
  EXPECT_EQ(platform.events_named("close-requested").at(1).second, true);
  // Once quitting, both pass.
  ASSERT_EQ(platform.wait_exit(5s), 0);
  EXPECT_TRUE(on_run_event(a, std::nullopt));
  EXPECT_TRUE(on_window_event(*a, event(WindowEvent::Kind::CloseRequested)));
  EXPECT_EQ(platform.events_named("close-requested").size(), 2u);
}

TEST_F(AppTest, SteadyMovesSaveAtTheFirstAndAtFocusLoss) {
  count_saves();
  // The events are 16 ms apart and span 1.6 s, yet save once. The pause is therefore measured from
  // the previous event; measured from the last save, a second one would come after 500 ms.
  for (int i = 0; i < 100; ++i) {
    on_window_event(the_app(),
                    event(i % 2 ? WindowEvent::Kind::Moved : WindowEvent::Kind::Resized));
    now = now.load() + 16ms;
  }
  EXPECT_EQ(saves, 1);
  on_window_event(the_app(), event(WindowEvent::Kind::FocusGained));
  EXPECT_EQ(saves, 1);
  on_window_event(the_app(), event(WindowEvent::Kind::FocusLost));
  EXPECT_EQ(saves, 2);
  // After a pause of 500 ms the next move saves again; a clock stepped back does not.
  now = now.load() + 500ms;
  on_window_event(the_app(), event(WindowEvent::Kind::Moved));
  EXPECT_EQ(saves, 3);
  // The gap becomes negative, which must not pass for a long pause.
  now = now.load() - 10s;
  on_window_event(the_app(), event(WindowEvent::Kind::Moved));
  EXPECT_EQ(saves, 3);
  // Another window's events save nothing.
  WindowEvent other = event(WindowEvent::Kind::FocusLost);
  other.window = "other";
  on_window_event(the_app(), other);
  EXPECT_EQ(saves, 3);
}

TEST_F(AppTest, DroppedFilesAreGrantedInOrder) {
  std::filesystem::create_directories(tmp.path / "data/profiles/default");
  WindowEvent drop = event(WindowEvent::Kind::FilesDropped);
  drop.paths = {"/tmp/b.txt", "/tmp/a.txt", "/tmp/c.txt"};
  on_window_event(the_app(), drop);
  // The grants keep the order of the drop, b, a, c, and are not sorted.
  EXPECT_EQ(read_file(tmp.path / "data/profiles/default.granted"),
            R"(["/tmp/b.txt","/tmp/a.txt","/tmp/c.txt"])");
  EXPECT_TRUE(path_allowed(the_app(), "/tmp/a.txt"));
}

TEST_F(AppTest, AutostartHidesTheRestoredWindow) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
  };
  const Case cases[] = {
      {{"/usr/bin/wexmor"}, false},
      {{"/usr/bin/wexmor", "--autostart"}, true},
      {{"--autostart"}, true},  // the program path is looked at too
      {{"/usr/bin/wexmor", "--autostart=1", "--Autostart", " --autostart"}, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own platform and App, so that visibility and window operations start
    // afresh.
    testing::FakePlatform p(tmp.path);
    p.argv = c.argv;
    App a(p, keys, options);
    std::vector<std::string> order;
    a.winstate.restore = [&](App&) { order.push_back("restore"); };
    ASSERT_TRUE(setup_shell(a));
    EXPECT_EQ(p.visible, !c.hidden);
    // The list holds nothing but the hide, so the window was not shown first and then hidden.
    if (c.hidden) EXPECT_EQ(p.window_ops(), std::vector<std::string>{"hide"});
    // Restoring runs once in both cases, so a hidden start still puts the window's state back.
    EXPECT_EQ(order, std::vector<std::string>{"restore"});
  }
}

TEST_F(AppTest, MenusAndTrayFromData) {
  ASSERT_TRUE(setup_shell(the_app()));
  ASSERT_TRUE(platform.menu && platform.tray);
  const auto& subs = platform.menu->submenus;
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].text, "Wexmor");
  EXPECT_EQ(subs[1].text, "Edit");
  EXPECT_EQ(subs[2].text, "Window");
  const MenuItem& quit = subs[0].items.back();
  EXPECT_EQ(quit.id, "quit");
  EXPECT_EQ(quit.text, "Quit Wexmor");
  EXPECT_EQ(quit.accelerator, "CmdOrCtrl+Q");
  EXPECT_EQ(subs[0].items.size(), 3u);  // About, a separator, quit
  EXPECT_EQ(subs[1].items.size(), 7u);
  EXPECT_EQ(subs[2].items.size(), 2u);

  const Tray& t = *platform.tray;
  EXPECT_EQ(t.id, "main");
  EXPECT_EQ(t.tooltip, "Wexmor");
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].id, "show");
  EXPECT_EQ(t.items[0].text, "Show Wexmor");
  // Tray and menu share the id, so on_menu_event can treat both quit items alike.
  EXPECT_EQ(t.items[1].id, quit.id);
  EXPECT_EQ(t.items[1].accelerator, quit.accelerator);

  // "show" brings the window back.
  platform.visible = false;
  on_menu_event(shared_app(), "show");
  EXPECT_TRUE(platform.visible);
}

TEST_F(AppTest, TheShellRunsUntilTheExitAndWaitsForTheEngine) {
  Shell shell(platform, keys, options);
  {
    // This Shell has an App of its own, so the engine goes into that App's slot by hand, under the
    // slot's mutex.
    std::lock_guard lk(shell.app()->engine_slot.m);
    shell.app()->engine_slot.value = std::make_shared<testing::FakeEngine>(record);
  }
  Invocation inv;
  inv.name = "app_close";
  inv.body = json{{"quit", true}};
  ASSERT_TRUE(shell.on_command(std::move(inv)));  // no resolver: answered into nothing
  // The exit was requested before the loop began; run() still does its set-up, as the menu shows,
  // and then returns the exit code.
  EXPECT_EQ(shell.run(), 0);
  EXPECT_TRUE(platform.menu.has_value());
  // Checked without a wait: the engine must be down by the time run() returns.
  EXPECT_TRUE(record->released);
}

TEST_F(AppTest, AnEngineLeftRunningAtTheExitEndsOffTheMainThread) {
  Shell shell(platform, keys, options);
  {
    std::lock_guard lk(shell.app()->engine_slot.m);
    shell.app()->engine_slot.value = std::make_shared<testing::FakeEngine>(record);
  }
  // Ends the loop without app_close, so nothing has emptied the slot before run() gets there.
  platform.exit(0);  // as the quit fuse ends the window loop, with the engine in its slot
  EXPECT_EQ(shell.run(), 0);
  ASSERT_TRUE(record->wait_released(5s));
  EXPECT_NE(record->released_on, std::this_thread::get_id());
  EXPECT_EQ(shell.app()->engine_slot.value, nullptr);
}

TEST_F(AppTest, AFailedTrayStopsStartUp) {
  platform.fail_tray = true;
  Shell shell(platform, keys, options);
  EXPECT_EQ(shell.run(), 1);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test.
  EXPECT_EQ(platform.setup_error.rfind("Wexmor failed to start", 0), 0u) << platform.setup_error;
}

TEST_F(AppTest, DeepLinks) {
  const std::string live = "wexmor-live:";
  // The prefix has 12 characters, so 4083 are added here and 4084 below: 4095 bytes are still
  // delivered, 4096 are not.
  const std::string ok4095 = live + std::string(4095 - live.size(), 'x');
  const std::string long4096 = live + std::string(4096 - live.size(), 'x');
  // Three of the nine entries pass. The others have a longer scheme, capitals, no colon, too many
  // bytes, a number instead of a text, or a foreign scheme; none of them stops the entries after
  // it.
  const json urls = {"wexmor://i/abc", "wexmorx:a", "WEXMOR:a",  "wexmor",       long4096,
                     ok4095,           7,           "https://x", "wexmor-live:b"};
  platform.visible = false;
  on_deep_link(the_app(), urls.dump());
  const auto got = platform.events_named("deep-link");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, "wexmor://i/abc");
  EXPECT_EQ(got[1].second, ok4095);
  EXPECT_EQ(got[2].second, "wexmor-live:b");
  EXPECT_TRUE(platform.visible);
  // Each delivery follows a show.
  const auto ops = platform.window_ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show"), 3);

  // Valid JSON that is not an array and text that does not parse are both dropped without an event
  // or an exception.
  for (const char* bad : {"{}", "\"wexmor:a\"", "not json", "[", ""}) {
    on_deep_link(the_app(), bad);
  }
  EXPECT_EQ(platform.events_named("deep-link").size(), 3u);
}

TEST_F(AppTest, ForegroundGoesFromAFreshThread) {
  start_engine();
  const auto main_thread = std::this_thread::get_id();
  EXPECT_EQ(answer_of("app_close", json{{"quit", false}}).kind, Answer::Kind::Ok);
  EXPECT_FALSE(platform.visible);
  // Waiting for the first request before causing the second fixes their order, since separate
  // threads send them.
  ASSERT_TRUE(record->wait_requests(1, 5s));
  on_second_instance(the_app());
  EXPECT_TRUE(platform.visible);
  ASSERT_TRUE(record->wait_requests(2, 5s));
  std::lock_guard lk(record->m);
  ASSERT_EQ(record->requests.size(), 2u);
  EXPECT_EQ(record->requests[0].method, "foreground");
  EXPECT_EQ(record->requests[0].params, R"({"foreground":false})");
  EXPECT_EQ(record->requests[1].params, R"({"foreground":true})");
  for (const auto& r : record->requests) {
    EXPECT_NE(r.thread, main_thread);
    EXPECT_FALSE(r.on_runtime);
  }
}

TEST_F(AppTest, NothingIsSentWithoutAnEngine) {
  app_close(the_app(), false);
  show_main_window(the_app());
  set_foreground(the_app(), true);
  // Gives a wrongly started thread time to send something before the record is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(record->requests.empty());
  EXPECT_TRUE(platform.visible);
}

TEST_F(AppTest, NotifyShowsTitleAndBody) {
  platform.notify_works = false;  // a failure is not the page's concern
  EXPECT_EQ(answer_of("notify", json{{"title", "T"}, {"body", "<b>"}}).kind, Answer::Kind::Ok);
  ASSERT_EQ(platform.notifications.size(), 1u);
  EXPECT_EQ(platform.notifications[0], (std::pair<std::string, std::string>{"T", "<b>"}));
}

TEST_F(AppTest, LogLines) {
  const auto file = tmp.path / "data/desktop.log";
  log(the_app(), "engine_start");
  // A day before the epoch would be -86400; the log line shows that negative times are written as
  // 0.
  now = std::chrono::system_clock::duration(-std::chrono::hours(24));
  log(the_app(), "engine ready");
  EXPECT_EQ(read_file(file), "1700000000 [default] engine_start\n0 [default] engine ready\n");
  EXPECT_EQ(data_dir(the_app()).value(), tmp.path / "data/profiles/default");

  // A data folder that cannot be made, or no folder at all: silence.
  testing::write_file(tmp.path / "file", "x");
  testing::FakePlatform blocked(tmp.path / "file");
  App a(blocked, keys, options);
  log(a, "lost");
  testing::FakePlatform none;
  App b(none, keys, options);
  log(b, "lost");
  EXPECT_FALSE(data_dir(b).has_value());
}

std::string thread_name() {
  // Linux thread names have at most 15 characters and a closing zero, hence 16 bytes.
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST_F(AppTest, TheShellRuntimeHasItsOwnThreadName) {
  EXPECT_EQ(the_app().rt().run(thread_name).value(), "wxr-shell");
  runtime::Runtime engine_like;
  EXPECT_EQ(engine_like.run(thread_name).value(), "wxr");
  // Cut to its first 15 characters, "wxr-a-very-long"; without the cut the system would refuse the
  // name.
  runtime::Runtime long_name("wxr-a-very-long-thread-name");
  EXPECT_EQ(long_name.run(thread_name).value(), "wxr-a-very-long");
}

TEST_F(AppTest, AsyncMutexSerialises) {
  // Tasks that hold the mutex across a suspension never overlap.
  std::atomic<int> inside{0}, most{0}, done{0};
  // Everything comes in as a parameter because parameters are copied into the coroutine's frame,
  // while captures would stay in the lambda object.
  auto task = [](App* a, std::atomic<int>* in, std::atomic<int>* max,
                 std::atomic<int>* fin) -> runtime::Task<void> {
    auto guard = co_await a->start_lock.lock();
    const int n = ++*in;
    if (n > *max) *max = n;
    // Suspends with the guard held, so the other tasks get their chance to run; a mutex that let
    // one in would raise most to 2.
    co_await runtime::sleep_for(1ms);
    --*in;
    ++*fin;
  };
  for (int i = 0; i < 8; ++i) the_app().rt().spawn(task(&the_app(), &inside, &most, &done));
  // Waits at most about a second (500 x 2 ms), so a deadlock fails the test rather than hanging
  // it.
  for (int i = 0; i < 500 && done < 8; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace wxr::desktop
