#pragma once
// An engine factory for tests: each construction is recorded with its arguments
// and thread, and makes a FakeEngine whose requests land in one shared record.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "desktop/bridge.h"
#include "desktop/keystore.h"
#include "desktop/testing/fake_engine.h"
#include "runtime/runtime.h"

namespace wxr::desktop::testing {

struct FakeFactory {
  struct Construction {
    std::string data_dir;
    std::string key_hex;
    std::string config;
    std::thread::id thread;
    bool on_runtime = false;
  };

  std::mutex m;
  std::vector<Construction> made;
  std::shared_ptr<EngineRecord> record = std::make_shared<EngineRecord>();
  // The construction's error text, when set.
  std::optional<std::string> error;
  // How every made engine answers; "{}" without one.
  std::function<std::expected<std::string, std::string>(std::string_view, std::string_view)> answer;
  // Each construction waits this long first (lets concurrent starts overlap).
  std::chrono::milliseconds delay{0};

  std::size_t constructions() {
    std::lock_guard lk(m);
    return made.size();
  }

  EngineFactory factory() {
    return [this](std::string dir, const Secret<32>& key,
                  std::string config) -> std::expected<EngineHandle, std::string> {
      std::this_thread::sleep_for(delay);
      std::lock_guard lk(m);
      made.push_back({std::move(dir), hex_lower(key.view()), std::move(config),
                      std::this_thread::get_id(), runtime::on_runtime_thread()});
      if (error) return std::unexpected(*error);
      auto e = std::make_shared<FakeEngine>(record);
      e->answer = answer;
      return e;
    };
  }
};

}  // namespace wxr::desktop::testing
