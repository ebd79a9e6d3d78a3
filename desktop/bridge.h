#pragma once
// The engine bridge: `engine_start` starts the profile's engine behind the start
// lock and the profile lock file, `engine_request` carries the page's requests to
// it after the allow-list and the path guard, and `Forward` passes every engine
// event to the page as the event "engine". The module takes only BridgeParts.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/secret.h"
#include "desktop/async_mutex.h"
#include "desktop/commands.h"
#include "desktop/engine_slot.h"
#include "desktop/guarded.h"
#include "desktop/keystore.h"
#include "desktop/profile.h"
#include "desktop/shell_engine.h"

namespace wxr::desktop {

class Bridges;

// Emits one engine event to the page (the "engine" event's payload), or nothing once
// the shell is gone; any thread.
using EventSink = std::function<void(nlohmann::json payload)>;

// What the bridge uses of the shell.
struct BridgeParts {
  // The platform's folders and events, and the path guard.
  PageFiles files;
  KeyStore& keystore;
  // Serialises engine_start.
  AsyncMutex& start_lock;
  // The open, locked profile lock file, kept for the process's life.
  Guarded<std::optional<int>>& lock_file;
  EngineSlot& engine_slot;
  std::atomic<FreshKey>& fresh_account;
  // Releases a handle off this thread.
  std::function<void(EngineHandle)> release_engine;
  // A line of the shell's log.
  std::function<void(std::string_view)> log;
  // Where a started engine's events go; holds their owner only weakly, so an engine
  // in the slot does not keep the shell alive.
  EventSink events;
  // Keeps the parts' owner alive while a command runs.
  std::shared_ptr<const void> hold;
};
// The App's parts (app.cpp).
[[nodiscard]] BridgeParts bridge_parts(const AppPtr& app);

// Makes a running engine from the data folder's text, the 32-byte store key and the
// configuration text; the engine's error text on failure. Called on a fresh thread.
using EngineFactory = std::function<std::expected<EngineHandle, std::string>(
    std::string data_dir, const Secret<32>& key, std::string config)>;

// The build-time list of bootstrap peers, comma-separated; empty in this build. The
// settings file's "bootstrap" list (desktop/settings.h) takes its place.
inline constexpr std::string_view kBootstrapPeers = "";

inline constexpr std::string_view kStoreBusy =
    "STORE_BUSY: Wexmor is already open on this computer. Close the other window first.";

// The engine configuration as compact JSON with keys in byte order: the setting
// split at every "," with empty pieces dropped (pieces kept untrimmed) as
// "bootstrap", "helpOthers" true, "ipHideDefault" "off".
[[nodiscard]] std::string engine_config(std::string_view bootstrap_setting);

// True when `method` is one the page may send (byte-exact).
[[nodiscard]] bool method_allowed(std::string_view method);
// Every allowed method, once each.
[[nodiscard]] std::vector<std::string_view> allowed_methods();
// The first path parameter of `method` in `params` (an object) that is a text the
// path guard refuses; false when there is none.
[[nodiscard]] bool path_params_refused(const PageFiles& files, std::string_view method,
                                       const nlohmann::json& params);

// <data_dir>/ipmode.chosen: the marker of a mode the user chose.
[[nodiscard]] std::filesystem::path ipmode_marker(const std::filesystem::path& data_dir);

// The shell's listener: queues each event and emits it as "engine" (the JSON text
// as a JSON string) from its own thread, in order, so on_event never waits for the
// page or calls into the engine. Destroying it emits what is queued, then ends the
// thread.
class Forward final : public EngineListener {
 public:
  explicit Forward(EventSink sink);
  ~Forward() override;
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  void on_event(std::string_view json) override;

 private:
  struct State {
    EventSink sink;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closing = false;
  };
  static void drain(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The commands. engine_start answers the "info" value of the running or newly made
// engine; engine_request hands the page's params to the engine as they are and
// answers the engine's value (no text of it in between), awaited on the shell's
// runtime without a thread of its own. Both answer error texts as the shell's
// conventions give them.
AsyncResult engine_start(BridgeParts parts, EngineFactory factory, std::string bootstrap_setting);
AsyncResult engine_request(BridgeParts parts, std::shared_ptr<Bridges> bridges, std::string method,
                           nlohmann::json params);

// Fills `engine_request` (its answers feed `bridges`' ports).
void install_engine_request(Commands& c, std::shared_ptr<Bridges> bridges,
                            PartsOf<BridgeParts> parts);
// Fills `engine_start` with engines made by `factory`; `bootstrap_setting` is the
// bootstrap list used where the settings file names none, checked as that file is.
void install_engine_start(Commands& c, PartsOf<BridgeParts> parts, EngineFactory factory,
                          std::string bootstrap_setting = std::string(kBootstrapPeers));

}  // namespace wxr::desktop
