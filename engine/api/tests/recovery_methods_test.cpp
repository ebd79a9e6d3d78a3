// The recovery-key and backup methods on real engines (each inside a namespace of
// its own): words and languages, the passcode hash, the shared wrong-key limiter,
// and a whole-store backup written on one profile and staged on another.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "api/rkwords.h"
#include "api/tests/engine_fixture.h"
#include "client/store_keys.h"
#include "store/store.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
namespace fs = std::filesystem;

// The answer text, or the error as shown.
std::string ask(Engine& e, const std::string& method, const Json& params = Json::object()) {
  auto r = e.request(method, params.dump());
  return r ? *r : r.error().shown();
}
Json ask_json(Engine& e, const std::string& method, const Json& params = Json::object()) {
  auto r = e.request(method, params.dump());
  return r ? Json::parse(*r) : Json();
}

// An engine whose limiter clock the test sets.
struct Clocked {
  std::shared_ptr<std::atomic<std::uint64_t>> ms =
      std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::expected<std::shared_ptr<Engine>, EngineError> start(const std::string& dir) {
    EngineOptions o = quiet();
    o.clock_ms = [ms = ms] { return ms->load(); };
    return Engine::create(dir, test_key(), "", std::move(o));
  }
};

// Deletes the account root of a stopped profile: the device then stands for one
// linked into another device's account.
bool drop_root(const std::string& dir) {
  const Secret<32> k(ByteArray<32>{[] {
    ByteArray<32> b{};
    b.fill(0x5a);
    return b;
  }()});
  auto s = FileStore::open_with_counter(dir, k, FileStore::counter_path_for(dir));
  if (!s) return false;
  return (*s)->del(client::keys::kRoot) && (*s)->sync();
}

std::string with_word_replaced(const Json& answer, std::size_t at) {
  std::string out;
  for (std::size_t i = 0; i < 24; ++i) {
    std::string w = answer["words"][i].get<std::string>();
    if (i == at) w = w == "zoom" ? "abdomen" : "zoom";
    out += (i ? " " : "") + w;
  }
  return out;
}

TEST(RecoveryMethods, WordsLanguagesCompletionAndHash) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    Engine& en = **e;
    const Json k = ask_json(en, "recoveryKey");
    f.eq(k.size(), 4u, "answer keys");
    f.eq(k["lang"], Json("en"), "default language");
    f.eq(k["words"].size(), 24u, "24 words");
    f.expect(k["qr"].get<std::string>() == "wexmor-recovery:1:" + k["key"].get<std::string>(),
             "qr text");
    for (const Json& w : k["words"]) {
      f.expect(rkwords::find(rkwords::kEnglish, w.get<std::string>()).found, "english word");
    }
    const Json id = ask_json(en, "recoveryKey", {{"lang", " ID "}});
    f.eq(id["lang"], Json("id"), "indonesian");
    f.expect(rkwords::find(rkwords::kIndonesian, id["words"][0].get<std::string>()).found,
             "indonesian word");
    f.eq(ask_json(en, "recoveryKey", {{"lang", 5}})["lang"], Json("en"), "lang of another type");
    // Both phrases spell the same key.
    const auto a = rkwords::decode_detail(k["key"].get<std::string>());
    const auto b = rkwords::decode_detail(id["key"].get<std::string>());
    f.expect(a && b && a->key.array() == b->key.array(), "same key in both languages");

    rkwords::throttle().succeeded();
    f.eq(ask(en, "recovery.valid", {{"key", k["key"]}}), std::string(R"({"ok":true})"), "valid");
    for (int i = 0; i < 5; ++i) {
      f.eq(ask(en, "recovery.valid", {{"key", with_word_replaced(k, 5)}}),
           std::string(R"({"ok":false})"), "one word replaced");
    }
    f.eq(rkwords::throttle().state().failures, 0u, "valid never counts");
    f.eq(ask(en, "recovery.valid"), std::string("invalid argument: missing key"), "missing key");

    const Json s = ask_json(en, "recovery.suggest", {{"prefix", "ab"}});
    f.expect(s["words"].size() == 4, "four completions");
    f.eq(ask(en, "recovery.suggest", {{"prefix", "qqqq"}}), std::string(R"({"words":[]})"),
         "no completion");

    const auto hash = [&](const char* pass, const char* salt) {
      return ask(en, "crypto.passcodeHash", {{"passcode", pass}, {"salt", salt}});
    };
    const std::string h1 = hash("correct horse", "SaltSalt");
    f.eq(Json::parse(h1, nullptr, false).value("hash", h1).size(), 64u, "hash digits");
    f.eq(hash("correct horse", "SaltSalt"), h1, "same input, same hash");
    f.expect(hash("correct horse", "saltsalt") != h1, "salt is case-sensitive text");
    const std::string short_salt = hash("correct horse", "abc");
    f.eq(Json::parse(short_salt, nullptr, false).value("hash", short_salt).size(), 64u,
         "a short salt is padded");
    f.expect(short_salt != hash("correct horse", "abd"), "short salts still differ");
    f.eq(ask(en, "crypto.passcodeHash", {{"salt", "SaltSalt"}}),
         std::string("invalid argument: missing passcode"), "missing passcode");
    return f.out;
  });
}

TEST(RecoveryMethods, BackupRoundTripAndItsErrors) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    Clocked clock;
    rkwords::throttle().succeeded();
    const std::string file = t.sub("a.wxbk");
    std::string a_words, a_account;
    {
      auto a = clock.start(t.sub("a"));
      if (!a) return a.error().shown();
      a_words = ask_json(**a, "recoveryKey")["key"];
      a_account = ask_json(**a, "info")["account"];
      const Json ex = ask_json(**a, "backup.export", {{"path", file}});
      f.expect(ex.contains("size"), "export answers a size");
      f.eq(ex["size"].get<std::uint64_t>(), static_cast<std::uint64_t>(fs::file_size(file)),
           "size is the file's length");
      f.expect(!fs::exists(file + ".part"), "no part file left");
      // Over an existing file whose part file cannot be written: the old file stays.
      write_text(t.sub("old"), "old backup");
      fs::create_directory(t.sub("old.part"));
      f.expect(ask(**a, "backup.export", {{"path", t.sub("old")}}).starts_with("io: "),
               "unwritable part file");
      f.eq(read_text(t.sub("old")), std::string("old backup"), "old file unchanged");
      f.eq(ask(**a, "backup.export"), std::string("invalid argument: missing path"),
           "missing path");
    }
    auto b = clock.start(t.sub("b"));
    if (!b) return b.error().shown();
    Engine& en = **b;
    const std::string b_words = ask_json(en, "recoveryKey")["key"];
    // Errors first: none of them stages anything.
    write_text(t.sub("junk"), std::string(200, 'x'));
    const std::string whole = read_text(file);
    write_text(t.sub("cut"), whole.substr(0, whole.size() - 40));
    const auto stage = [&](const std::string& path, const std::string& words) {
      return ask(en, "backup.stage", {{"path", path}, {"recoveryKey", words}});
    };
    f.eq(stage(t.sub("junk"), a_words), std::string("BAD_BACKUP: not a Wexmor backup"), "junk");
    f.eq(stage(t.sub("cut"), a_words),
         std::string("TRUNCATED: the backup file is incomplete or was changed"), "cut file");
    f.expect(stage(t.sub("absent"), a_words).starts_with("io: "), "unreadable path");
    f.eq(rkwords::throttle().state().failures, 0u, "none of these counts");
    f.eq(stage(file, b_words),
         std::string("WRONG_SECRET: this backup was made with another Recovery Key"),
         "another account's words");
    f.eq(rkwords::throttle().state().failures, 1u, "a wrong secret counts");

    const Json ok = ask_json(en, "backup.stage", {{"path", file}, {"recoveryKey", a_words}});
    f.eq(ok["restartRequired"], Json(true), "restart required");
    f.expect(ok["keys"].get<std::uint64_t>() > 3 && ok.size() == 4, "counts");
    f.eq(rkwords::throttle().state().failures, 0u, "success clears");
    f.eq(ask_json(en, "info")["account"].get<std::string>() == a_account, false,
         "the running engine keeps its data");
    b->reset();
    auto again = clock.start(t.sub("b"));
    if (!again) return again.error().shown();
    f.eq(ask_json(**again, "info")["account"].get<std::string>(), a_account,
         "restored account after the restart");
    f.eq(ask_json(**again, "recoveryKey")["key"].get<std::string>(), a_words, "restored root");
    return f.out;
  });
}

TEST(RecoveryMethods, WrongKeysWaitAndTheLimiterIsShared) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    Clocked clock;
    rkwords::throttle().succeeded();
    auto e = clock.start(t.sub("p"));
    if (!e) return e.error().shown();
    Engine& en = **e;
    const std::string file = t.sub("b.wxbk");
    const Json k = ask_json(en, "recoveryKey");
    (void)ask_json(en, "backup.export", {{"path", file}});
    const std::string bad = with_word_replaced(k, 0);
    const Json id = ask_json(en, "recoveryKey", {{"lang", "id"}});
    std::string mixed;
    for (std::size_t i = 0; i < 24; ++i) {
      mixed += (i ? " " : "") + (i < 12 ? k : id)["words"][i].get<std::string>();
    }
    const auto stage = [&](const std::string& words) {
      return ask(en, "backup.stage", {{"path", file}, {"recoveryKey", words}});
    };
    const std::string bad_key = "BAD_KEY: these words are not a Wexmor Recovery Key";
    const std::uint64_t t0 = clock.ms->load();
    // "restore" and "backup.stage" count into one limiter.
    f.eq(ask(en, "restore", {{"key", bad}}), bad_key, "wrong key to restore");
    f.eq(rkwords::throttle().state().failures, 1u, "restore counts");
    for (int i = 1; i < 4; ++i) f.eq(stage(bad), bad_key, "wrong key " + std::to_string(i + 1));
    f.eq(stage(mixed),
         "RATE_LIMITED: too many wrong keys; try again at " + std::to_string(t0 + 2000),
         "the fourth wrong key starts a wait");
    f.eq(stage(k["key"]),
         "RATE_LIMITED: too many wrong keys; try again at " + std::to_string(t0 + 2000),
         "even the right key waits");
    f.eq(ask(en, "backup.stage", {{"path", file}}),
         "RATE_LIMITED: too many wrong keys; try again at " + std::to_string(t0 + 2000),
         "the limiter is consulted before the key is read");
    f.eq(ask(en, "restore"), std::string("invalid argument: missing key"),
         "restore reads its key before the limiter");
    f.eq(ask(en, "restore", {{"key", k["key"]}}),
         "RATE_LIMITED: too many wrong keys; try again at " + std::to_string(t0 + 2000),
         "restore waits too");
    clock.ms->store(t0 + 2000);
    f.eq(stage(mixed), std::string("MIXED_LANG: the words come from different languages; use one"),
         "checked at exactly the end of the wait");
    f.eq(rkwords::throttle().state().failures, 4u, "mixed languages never count");
    f.eq(stage(bad), bad_key, "fifth wrong key");
    f.eq(rkwords::throttle().state().until, t0 + 2000 + 4000, "the wait doubles");
    clock.ms->store(t0 + 6000);
    f.expect(ask_json(en, "backup.stage", {{"path", file}, {"recoveryKey", k["key"]}})
                 .contains("restartRequired"),
             "the right key after the wait");
    f.eq(rkwords::throttle().state(), rkwords::Throttle::State{}, "success clears");
    return f.out;
  });
}

// The words of this installation's own key restore it again; a second account's
// words are refused once a restored (not automatic) root is held.
TEST(RecoveryMethods, RestoreKeepsOneAccount) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    rkwords::throttle().succeeded();
    std::string x_words, x_account, y_words;
    {
      auto x = start(t.sub("x"));
      auto y = start(t.sub("y"));
      if (!x || !y) return "engines did not start";
      x_words = ask_json(**x, "recoveryKey")["key"];
      x_account = ask_json(**x, "info")["account"];
      y_words = ask_json(**y, "recoveryKey")["key"];
      f.eq(ask(**x, "restore", {{"key", x_words}}), std::string("{}"), "own words restore");
    }
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    f.eq(ask(**e, "restore", {{"key", x_words}}), std::string("{}"), "a fresh profile takes X");
    f.eq(ask_json(**e, "info")["account"].get<std::string>(), x_account, "now X's account");
    f.eq(ask(**e, "restore", {{"key", y_words}}),
         std::string("OTHER_ACCOUNT: this device already holds a different account key"),
         "Y's words after X's");
    f.eq(ask_json(**e, "recoveryKey")["key"].get<std::string>(), x_words, "X's root kept");
    f.eq(rkwords::throttle().state().failures, 0u, "a refused restore is no wrong key");
    return f.out;
  });
}

TEST(RecoveryMethods, ADeviceWithoutTheRootCannotShowOrExport) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    {
      auto e = start(t.sub("p"));
      if (!e) return e.error().shown();
    }
    if (!drop_root(t.sub("p"))) return "cannot drop the root";
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    f.eq(ask(**e, "recoveryKey"), std::string("NO_ROOT: this device does not hold the account key"),
         "recoveryKey");
    const std::string file = t.sub("x.wxbk");
    f.eq(ask(**e, "backup.export", {{"path", file}}),
         std::string("NO_ROOT: only the device that holds the account key can make a backup"),
         "backup.export");
    f.expect(!fs::exists(file) && !fs::exists(file + ".part"), "nothing written");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
