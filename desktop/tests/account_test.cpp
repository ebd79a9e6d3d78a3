/*
 * Exercises the removal of an account through the account_remove command, from the dialog to the
 * restart. The fixture puts one item in each place an account occupies: profile folder, cache,
 * grant list and key store. RemovalHooks replace the folder deletion or the waiting, so a test can
 * watch the order of steps or force a failure. The rule behind the tests is that the key and the
 * cache outlive a folder that could not be deleted.
 */
#include "desktop/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using testing::Answers;
using testing::err_text;
using testing::write_file;

class AccountTest : public testing::ShellTest {
 protected:
  AccountTest() {
    // Retry waits are only counted; polls for the engine give its release thread
    // a moment.
    options.sleeper = [this](std::chrono::milliseconds d) {
      // Other waits, such as the 300 ms between attempts, return at once and leave just their
      // entry in sleeps.
      if (d == kEngineDownPoll) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lk(m);
      sleeps.push_back(d);
    };
  }
  std::filesystem::path data() { return tmp.path / "data" / "profiles" / "default"; }
  std::filesystem::path cache() { return tmp.path / "cache" / "default"; }
  // Lies beside the profile folder, so deleting data() does not take it along.
  std::filesystem::path granted() { return tmp.path / "data" / "profiles" / "default.granted"; }
  void make_account() {
    write_file(data() / "store.db", "data");
    write_file(cache() / "preview" / "x.bin", "p");
    write_file(granted(), "[]");
    keys.items[testing::FakeKeyStore::key(config_identifier(), store_key_account())] = "k";
  }
  // Has to equal the identifier the shell uses, or the removal would not find the seeded key.
  static std::string config_identifier() { return "org.wexmor.desktop"; }
  // Replaces the command's handler with one that carries the hooks, then calls it by name. The
  // handler stays installed, so locals that a hook captures by reference must outlive its last
  // call.
  Answer remove(RemovalHooks hooks = {}) {
    Answers a;
    the_app().commands.account_remove = [hooks](AppPtr app) {
      return remove_account(account_parts(app), hooks);
    };
    call("account_remove", nlohmann::json::object(), {}, &a);
    return a.first();
  }
  int waits_of(std::chrono::milliseconds d) {
    std::lock_guard lk(m);
    return static_cast<int>(std::count(sleeps.begin(), sleeps.end(), d));
  }

  std::mutex m;
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(AccountTest, RefusalChangesNothing) {
  make_account();
  start_engine();
  platform.confirm = false;
  EXPECT_EQ(err_text(answer_of("account_remove")), "CANCELLED: not confirmed");
  EXPECT_TRUE(std::filesystem::exists(data()));
  EXPECT_NE(the_app().engine_slot.value, nullptr);
  EXPECT_EQ(platform.restarts, 0);
}

TEST_F(AccountTest, ConfirmationRemovesEverythingThenRestarts) {
  make_account();
  start_engine();
  platform.confirm = true;
  // The folder goes after the engine is down and before the key and the cache.
  RemovalHooks ordered;
  // Runs at the moment of deletion and so sees the state between the steps: engine released, key
  // and cache still there.
  ordered.remove_tree = [&](const std::filesystem::path& p) {
    EXPECT_EQ(p, data());
    EXPECT_TRUE(record->released);
    EXPECT_FALSE(keys.items.empty());
    EXPECT_TRUE(std::filesystem::exists(cache()));
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    return ec;
  };
  const Answer a = remove(ordered);
  EXPECT_EQ(a.kind, Answer::Kind::Ok) << a.value;
  EXPECT_TRUE(record->released);
  EXPECT_EQ(the_app().engine_slot.value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(data()));
  EXPECT_TRUE(keys.items.empty());
  EXPECT_FALSE(std::filesystem::exists(cache()));
  EXPECT_FALSE(std::filesystem::exists(granted()));
  EXPECT_EQ(platform.web_data_clears, 1);
  EXPECT_EQ(platform.restarts, 1);
  EXPECT_EQ(platform.dialogs_shown(), 1u);

  // The next App finds nothing and makes a new key for a new profile.
  the_app().shutdown();
  // Shares the platform, key store and options with the first App, as a restarted process would;
  // constructing it must not create the profile folder.
  App next(platform, keys, options);
  EXPECT_FALSE(std::filesystem::exists(data()));
  std::filesystem::create_directories(data());
  EXPECT_TRUE(device_key(keys, data()).has_value());
  next.shutdown();
}

TEST_F(AccountTest, NoEngineNoFoldersStillRestarts) {
  platform.confirm = true;
  EXPECT_EQ(answer_of("account_remove").kind, Answer::Kind::Ok);
  EXPECT_EQ(platform.restarts, 1);
  // With no data folder the command answers an error, and the restart count stays at 1.
  platform.data_dir.clear();
  EXPECT_EQ(err_text(answer_of("account_remove")), "no data folder");
  EXPECT_EQ(platform.restarts, 1);
}

TEST_F(AccountTest, AResistingFolderKeepsTheKeyAndAsksAgain) {
  make_account();
  start_engine();
  platform.confirm = true;
  int attempts = 0;
  RemovalHooks stubborn;
  stubborn.remove_tree = [&](const std::filesystem::path&) {
    ++attempts;
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  EXPECT_EQ(err_text(remove(stubborn)), "Device or resource busy (os error 16)");
  // Six attempts have five waits between them and none after the last, so 5 x 300 ms makes 1.5 s
  // before the error is answered.
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(waits_of(std::chrono::milliseconds(300)), 5);
  EXPECT_FALSE(keys.items.empty());
  EXPECT_TRUE(std::filesystem::exists(cache()));
  EXPECT_EQ(platform.restarts, 0);
  // The engine went down before the first attempt and is not put back when the deletion fails.
  EXPECT_EQ(the_app().engine_slot.value, nullptr);

  // Again: the dialog again, then straight to the files.
  EXPECT_EQ(remove().kind, Answer::Kind::Ok);
  EXPECT_EQ(platform.dialogs_shown(), 2u);
  EXPECT_EQ(platform.restarts, 1);

  // A folder that vanished while being removed counts as removed.
  make_account();
  RemovalHooks vanishing;
  vanishing.remove_tree = [&](const std::filesystem::path& p) {
    std::filesystem::remove_all(p);
    // The folder is gone although an error comes back; its absence decides, not the code.
    return std::make_error_code(std::errc::io_error);
  };
  EXPECT_EQ(remove(vanishing).kind, Answer::Kind::Ok);
  EXPECT_EQ(platform.restarts, 2);
}

TEST_F(AccountTest, ARequestInFlightDelaysTheRemoval) {
  make_account();
  auto engine = start_engine();
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<bool> entered{false};
  engine->answer = [&](std::string_view,
                       std::string_view) -> std::expected<std::string, std::string> {
    entered = true;
    gate.wait();
    return std::string("{}");
  };
  // A request holding its own handle, as the bridge's threads do.
  std::thread request([e = EngineHandle(engine)]() mutable {
    (void)e->request("info", "{}");
    e.reset();
  });
  // The test's own handle would keep the engine alive too, and the removal could not finish.
  engine.reset();
  while (!entered) std::this_thread::yield();

  platform.confirm = true;
  std::atomic<bool> data_was_there{true};
  std::atomic<int> polls{0};
  RemovalHooks hooks;
  hooks.sleeper = [&](std::chrono::milliseconds d) {
    if (d != kEngineDownPoll) return;
    // Equality opens the gate once; a second set_value would throw. Data must still exist at the
    // third poll because the request is holding the engine.
    if (++polls == 3) {
      data_was_there = std::filesystem::exists(data());
      go.set_value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EXPECT_EQ(remove(hooks).kind, Answer::Kind::Ok);
  request.join();
  EXPECT_GE(polls.load(), 3);
  EXPECT_TRUE(data_was_there);
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(AccountTest, AnEngineThatNeverComesDownDeletesNothing) {
  make_account();
  auto engine = start_engine();
  EngineHandle stuck = engine;  // held for the whole test
  engine.reset();
  platform.confirm = true;
  RemovalHooks hooks;
  // Without real sleeps the polls run out at once, so the test need not sit through the whole
  // limit.
  hooks.sleeper = [](std::chrono::milliseconds) {};
  EXPECT_EQ(err_text(remove(hooks)), "ENGINE_BUSY: the engine is still busy; try again");
  EXPECT_TRUE(std::filesystem::exists(data()));
  EXPECT_FALSE(keys.items.empty());
  EXPECT_EQ(platform.restarts, 0);
}

}  // namespace
}  // namespace wxr::desktop
