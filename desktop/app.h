#pragma once
// The shell's spine: the application state `App`, start-up, window life, deep links,
// the quit protocol, the profile's folders and the log. `Shell` ties it to the
// platform: main() makes a Platform and a KeyStore, then `Shell(...).run()`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/async_mutex.h"
#include "desktop/commands.h"
#include "desktop/engine_slot.h"
#include "desktop/guarded.h"
#include "desktop/keystore.h"
#include "desktop/listeners.h"
#include "desktop/pathguard.h"
#include "desktop/platform/platform.h"
#include "desktop/profile.h"
#include "desktop/recovery.h"
#include "desktop/shell_engine.h"
#include "runtime/runtime.h"

namespace wxr::desktop {

class App;

// What the shell takes from outside, so tests can run the clock and the sleeps.
struct ShellOptions {
  // Wall-clock time; may read before 1970.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // Blocks the calling thread for the duration (the quit fuse).
  std::function<void(std::chrono::milliseconds)> sleeper = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The window-state operations, filled in by the window-state module; empty does
// nothing.
struct WindowStateHooks {
  std::function<void(App&)> save;
  std::function<void(App&)> restore;
};

// The application state, one per process, shared by every command through a
// shared_ptr. Made by Shell with every field empty.
class App {
 public:
  App(Platform& platform, KeyStore& keystore, ShellOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The granted paths of the path guard.
  GrantedSet granted;
  // Serialises `engine_start`.
  AsyncMutex start_lock;
  // The open, locked profile lock file (a descriptor), kept for the process's life.
  Guarded<std::optional<int>> lock_file;
  // The running engine, or null.
  Guarded<EngineHandle> engine_slot;
  // The accepted URLs of the latest deep link (the one that opened the
  // application, until another arrives).
  Guarded<std::vector<std::string>> current_links;
  // The event listeners the page registered through the component API.
  Guarded<ListenerTable> listeners;
  // Recording files opened by `rec_open`.
  Guarded<std::vector<std::filesystem::path>> recordings;
  // Once true, window close requests and exit requests pass.
  std::atomic<bool> quitting{false};
  // kOffered when this run made the account (its engine started on an empty data
  // folder), until the first showing of the Recovery Key, a restore or a device link:
  // until then the person at the screen is the one who just made the account, so
  // `recovery_show` asks for no password. Kept in memory only, so a quit ends it.
  std::atomic<FreshKey> fresh_account{FreshKey::kNo};

  // Set by the first quit request and never cleared.
  std::atomic<bool> quit_requested{false};
  // Wall-clock milliseconds of the latest move or resize of "main".
  std::atomic<std::uint64_t> last_move_resize_ms{0};

  Platform& platform;
  KeyStore& keystore;
  const ShellOptions options;
  // The command implementations; empty slots answer "NOT_BUILT: <part>/<name>".
  Commands commands;
  WindowStateHooks winstate;

  // The shell's asynchronous runtime: asynchronous commands run as its tasks.
  [[nodiscard]] runtime::Runtime& rt() { return *rt_; }
  // Stops the runtime and drops its unfinished tasks; idempotent. Not on its worker.
  void shutdown();

  // Releases `engine` on a fresh thread; wait_for_releases waits for all of them.
  void release_engine(EngineHandle engine);
  // True when every release ended within `limit`.
  bool wait_for_releases(std::chrono::milliseconds limit);

  // Wall-clock milliseconds and seconds since 1970, 0 before it.
  [[nodiscard]] std::uint64_t now_ms() const;
  [[nodiscard]] std::uint64_t now_secs() const;

 private:
  struct Releases {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
  };
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
};

// The folders and the path guard (desktop/profile.h) on the App's platform and set.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(App& app);
[[nodiscard]] PageFiles page_files(App& app);
// <data_dir>.granted, or nothing when the data folder cannot be worked out.
[[nodiscard]] std::optional<std::filesystem::path> granted_file(App& app);
[[nodiscard]] GuardPlaces guard_places(App& app);
void grant(App& app, const std::filesystem::path& path);
[[nodiscard]] bool path_allowed(App& app, std::string_view path);
// Appends "{secs} [default] {message}\n" to <app data dir>/desktop.log, creating the
// folder; every failure is silent.
void log(App& app, std::string_view message);

// Takes the running engine out of its slot (null when none runs); the caller
// releases it off the main thread.
[[nodiscard]] EngineHandle take_engine(App& app);

// Shows, un-minimises and focuses "main" (failures ignored), then set_foreground(true).
void show_main_window(App& app);
// Sends "foreground" {"foreground": on} to a running engine from a fresh detached
// thread; nothing without an engine. Never waits.
void set_foreground(App& app, bool on);
// The quit protocol: the first call emits "close-requested" true and starts the
// 20 s fuse that then sets `quitting` and exits with 0; later calls do nothing.
void request_quit(const std::shared_ptr<App>& app);

// Commands of the shell itself.
// Saves the window state; with `quit` sets `quitting`, releases the engine off the
// main thread and exits with 0; without, hides "main" and set_foreground(false).
void app_close(App& app, bool quit);
// A desktop notification; failures are ignored.
void notify(App& app, std::string_view title, std::string_view body);

// Start-up on the main thread: restores "main" (hidden with "--autostart"), installs
// the application menu and the tray. An error text when a menu or the tray cannot
// be built.
std::expected<void, std::string> setup_shell(App& app);
// The application menu and the tray menu as data.
[[nodiscard]] Menu app_menu();
[[nodiscard]] Tray tray();

// Event handlers (main thread).
void on_menu_event(const std::shared_ptr<App>& app, std::string_view id);
// False prevents a close request.
bool on_window_event(App& app, const WindowEvent& event);
// False prevents the exit.
bool on_run_event(const std::shared_ptr<App>& app, std::optional<int> code);
void on_deep_link(App& app, std::string_view urls_json);
void on_second_instance(App& app);

// The accepted URLs of a deep-link payload, in order: a JSON array of texts whose
// scheme is one of the application's and whose length is at most 4,095 bytes.
[[nodiscard]] std::vector<std::string> accepted_deep_links(std::string_view urls_json);

// The shell on its platform.
class Shell final : public ShellHandler {
 public:
  Shell(Platform& platform, KeyStore& keystore, ShellOptions options = {});
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the platform's loop, then waits up to 10 s for released engines to shut
  // down. The exit code.
  int run();
  [[nodiscard]] const std::shared_ptr<App>& app() const { return app_; }

  std::expected<void, std::string> on_setup() override;
  bool on_command(Invocation inv) override;
  bool on_window_event(const WindowEvent& event) override;
  void on_menu_event(std::string_view id) override;
  bool on_exit_requested(std::optional<int> code) override;
  void on_deep_link(std::string_view urls_json) override;
  void on_second_instance(std::vector<std::string> args, std::string cwd) override;

 private:
  std::shared_ptr<App> app_;
};

}  // namespace wxr::desktop
