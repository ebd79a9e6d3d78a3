#pragma once
// The engine bridge: `engine_start` starts the profile's engine behind the start
// lock and the profile lock file, `engine_request` carries the page's requests to
// it after the allow-list and the path guard, and `Forward` passes every engine
// event to the page as the event "engine".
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
#include "desktop/commands.h"
#include "desktop/shell_engine.h"

namespace wxr::desktop {

class App;
class Bridges;

// Makes a running engine from the data folder's text, the 32-byte store key and the
// configuration text; the engine's error text on failure. Called on a fresh thread.
using EngineFactory = std::function<std::expected<EngineHandle, std::string>(
    std::string data_dir, const Secret<32>& key, std::string config)>;

// The build-time list of bootstrap peers, comma-separated; empty in this build.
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
[[nodiscard]] bool path_params_refused(App& app, std::string_view method,
                                       const nlohmann::json& params);

// <data_dir>/ipmode.chosen: the marker of a mode the user chose.
[[nodiscard]] std::filesystem::path ipmode_marker(const std::filesystem::path& data_dir);

// A handle of the running engine, or "engine not started". Holds the slot's mutex
// only while copying.
[[nodiscard]] std::expected<EngineHandle, std::string> engine(App& app);

// The shell's listener: queues each event and emits it as "engine" (the JSON text
// as a JSON string) from its own thread, in order, so on_event never waits for the
// page or calls into the engine. Holds the application weakly, so the engine in
// the slot does not keep the application alive. Destroying it emits what is
// queued, then ends the thread.
class Forward final : public EngineListener {
 public:
  explicit Forward(std::weak_ptr<App> app);
  ~Forward() override;
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  void on_event(std::string_view json) override;

 private:
  struct State {
    std::weak_ptr<App> app;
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
AsyncResult engine_start(AppPtr app, EngineFactory factory, std::string bootstrap_setting);
AsyncResult engine_request(AppPtr app, std::shared_ptr<Bridges> bridges, std::string method,
                           nlohmann::json params);

// Fills `engine_request` (its answers feed `bridges`' ports).
void install_engine_request(Commands& c, std::shared_ptr<Bridges> bridges);
// Fills `engine_start` with engines made by `factory`.
void install_engine_start(Commands& c, EngineFactory factory,
                          std::string bootstrap_setting = std::string(kBootstrapPeers));

}  // namespace wxr::desktop
