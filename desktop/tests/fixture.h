#pragma once
// What the shell's tests share: a temporary folder, the fakes, an App on them, and
// a way to call commands and collect their answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/testing/fake_engine.h"
#include "desktop/testing/fake_keystore.h"
#include "desktop/testing/fake_platform.h"

namespace wxr::desktop::testing {

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wxr-desktop-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every answer a command got, in order, from any thread.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> list;

  std::shared_ptr<Resolver> resolver() {
    return std::make_shared<Resolver>([this](Answer a) {
      std::lock_guard lk(m);
      list.push_back(std::move(a));
      cv.notify_all();
    });
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return list.size();
  }
  // The first answer, waiting up to `limit` for it.
  Answer first(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(m);
    cv.wait_for(lk, limit, [&] { return !list.empty(); });
    return list.empty() ? Answer{Answer::Kind::Err, "no answer", {}} : list.front();
  }
};

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : platform(tmp.path) {}
  ~ShellTest() override {
    if (app) app->shutdown();
  }

  // The App, made on first use so a test can set options and the platform first.
  App& the_app() { return *shared_app(); }
  const std::shared_ptr<App>& shared_app() {
    if (!app) app = std::make_shared<App>(platform, keys, options);
    return app;
  }

  // Calls a command; the answers it gets land in `answers`.
  bool call(std::string name, Body body = nlohmann::json::object(), Headers headers = {},
            Answers* answers = nullptr) {
    Invocation inv;
    inv.name = std::move(name);
    inv.body = std::move(body);
    inv.headers = std::move(headers);
    inv.resolver = (answers ? answers : &last)->resolver();
    return invoke_handler(shared_app(), std::move(inv));
  }
  // The single answer of one fresh call.
  Answer answer_of(std::string name, Body body = nlohmann::json::object(), Headers headers = {}) {
    Answers a;
    call(std::move(name), std::move(body), std::move(headers), &a);
    return a.first();
  }
  // An engine in the slot whose requests land in `record`.
  std::shared_ptr<FakeEngine> start_engine() {
    auto e = std::make_shared<FakeEngine>(record);
    std::lock_guard lk(the_app().engine_slot.m);
    the_app().engine_slot.value = e;
    return e;
  }

  TempDir tmp;
  FakePlatform platform;
  FakeKeyStore keys;
  ShellOptions options;
  std::shared_ptr<EngineRecord> record = std::make_shared<EngineRecord>();
  std::shared_ptr<App> app;
  Answers last;
};

inline std::string err_text(const Answer& a) {
  return a.kind == Answer::Kind::Err && a.value.is_string()
             ? a.value.get<std::string>()
             : "<not an error: " + a.value.dump() + ">";
}

}  // namespace wxr::desktop::testing
