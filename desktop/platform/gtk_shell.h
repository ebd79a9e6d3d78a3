// Inside the GTK platform only: the shell object shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/platform/gtk_platform.h"
#include "desktop/platform/outbox.h"

namespace wxr::platform {

// The page's origin and the two other schemes; the app scheme is never "wexmor" or
// "wexmor-live", which belong to deep links.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kAppOrigin = "app://localhost";

// Aborts when a GTK or WebKit call is about to run off the main thread. Compiled into
// debug and test-hook builds.
void check_main_thread(const char* where);
void set_main_thread();  // called once by `run`
std::thread::id main_thread_id();
#if !defined(NDEBUG) || defined(WXR_TEST_HOOKS)
#define WXR_MAIN_THREAD() ::wxr::platform::check_main_thread(__func__)
#else
#define WXR_MAIN_THREAD() ((void)0)
#endif

// Everything the platform's source files share; one per process, never destroyed
// (replies and channels in other threads may outlive `run`).
struct Core {
  Outbox outbox;
  std::atomic<bool> wake_pending{false};
  std::string token;  // proves a request comes from our page interface script
  // Main thread only: the commands waiting for their answer, by number.
  std::map<std::uint64_t, WebKitURISchemeRequest*> pending;
  std::uint64_t next_request = 0;
  // Events emitted before the first page exists (the first start's deep links) wait
  // for it; the first page's commit moves them to its stream.
  std::mutex early_mu;
  std::atomic<bool> page_seen{false};
  std::vector<std::string> early;
};

using Json = nlohmann::json;
using desktop::Answer;

// File dialogs as the platform shows them.
struct FileDialog {
  enum class Kind { kOpenMany, kOpenOne, kSave } kind = Kind::kOpenMany;
  std::string filter_name;              // empty: no filter
  std::vector<std::string> extensions;  // "png" ...
  std::string suggested_name;           // save only
};

class GtkShell final : public desktop::Platform {
 public:
  GtkShell(PlatformConfig config, int argc, char** argv);

  // desktop::Platform
  int run(desktop::ShellHandler& handler) override;
  void exit(int code) override;
  void restart() override;
  std::vector<std::string> args() override { return exec_args_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_cache_dir() override;
  bool has_main_window() override { return window_ != nullptr; }
  bool show_window() override;
  bool hide_window() override;
  bool unminimize_window() override;
  bool focus_window() override;
  bool set_content_protected(std::string_view, bool) override { return false; }
  std::optional<bool> is_minimized() override;
  std::optional<bool> is_maximized() override;
  std::optional<desktop::Point> outer_position() override;
  std::optional<desktop::Size> inner_size() override;
  std::vector<desktop::Rect> monitors() override;
  std::optional<desktop::WindowFacts> window_facts() override;
  std::vector<desktop::Monitor> monitor_details() override;
  std::optional<desktop::Point> cursor_position() override;
  bool set_inner_size(desktop::Size size) override;
  bool set_outer_position(desktop::Point position) override;
  bool maximize() override;
  void emit(std::string_view event, nlohmann::json payload) override;
  std::shared_ptr<desktop::Channel> channel(const nlohmann::json& arg) override;
  std::expected<void, std::string> clear_web_data() override;
  bool notify(std::string_view title, std::string_view body) override;
  std::optional<std::string> set_badge_count(std::optional<std::int64_t> count) override;
  std::optional<std::string> open_path(const std::filesystem::path& path) override;
  std::optional<std::string> open_url(std::string_view url) override;
  std::optional<std::string> reveal_item(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> pick_files() override;
  std::optional<std::filesystem::path> pick_image() override;
  std::optional<std::filesystem::path> save_path(std::string_view suggested_name) override;
  bool message_dialog(const desktop::MessageDialog& dialog) override;
  std::optional<std::string> password_dialog(std::string_view title,
                                             std::string_view reason) override;
  std::expected<void, std::string> set_app_menu(const desktop::Menu& menu) override;
  std::expected<void, std::string> create_tray(const desktop::Tray& tray) override;

  // Used by the platform's own files.
  // Runs `fn` on the main thread soon; an empty `fn` only wakes the stream flush. Any thread.
  void post(std::function<void()> fn);
  const PlatformConfig& config() const { return config_; }
  desktop::ShellHandler& handler() const { return *handler_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkApplication* app() const { return app_; }
  AppIndicator* indicator() const { return indicator_; }
  // Activates an item of the application menu by its identifier ("quit", or for a
  // system item "system.copy" ...) or of the tray menu ("tray.show"); false if none.
  bool activate_menu(std::string_view id);
  // Runs a file dialog; the calling (non-main) thread waits.
  std::vector<std::string> file_dialog(const FileDialog& d);

  // Test hooks: preset answers, used by the next dialogs instead of showing them (FIFO).
  struct Preset {
    bool message = false;  // true: answers a message dialog
    bool confirm = false;
    std::vector<std::string> paths;
    bool password = false;             // true: answers a password dialog
    std::optional<std::string> typed;  // its text; nothing: cancelled
  };
  void preset_dialog(Preset p);

 private:
  static int on_command_line_cb(GApplication*, GApplicationCommandLine*, gpointer);
  static void on_startup_cb(GApplication*, gpointer);
  static void on_app_scheme(WebKitURISchemeRequest*, gpointer);
  static void on_ipc_scheme(WebKitURISchemeRequest*, gpointer);
  static void on_asset_scheme(WebKitURISchemeRequest*, gpointer);

  void build_window();
  void handle_arguments(std::vector<std::string> args, std::string cwd, bool remote);
  void handle_ipc(WebKitURISchemeRequest* req);
  void answer_pull();
  void flush();  // main thread: the queued records to the held pull
  void page_committed();
  void claim_schemes();
  void window_event(desktop::WindowEvent::Kind kind);
  bool exit_requested();
  GtkWidget* menu_item(const desktop::MenuItem& item, GtkWidget* menu, GtkAccelGroup* accel,
                       std::string_view prefix);
  void show_file_dialog(const FileDialog& d, std::function<void(std::vector<std::string>)> done);
  void show_message_dialog(const desktop::MessageDialog& d, std::function<void(bool)> done);
  void show_password_dialog(const std::string& title, const std::string& reason,
                            std::function<void(std::optional<std::string>)> done);

  PlatformConfig config_;
  desktop::ShellHandler* handler_ = nullptr;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  WebKitURISchemeRequest* pull_ = nullptr;  // the page's held pull request
  std::vector<std::string> exec_args_;      // argv as this process got it
  std::map<std::string, GtkWidget*, std::less<>> menu_items_;
  std::vector<Preset> presets_;
  std::mutex presets_mu_;
  int last_x_ = INT32_MIN, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  int exit_code_ = 0;
  bool setup_failed_ = false;
  bool dropping_ = false;  // between a drop and its data
};

// Runs `body(done)` on the main thread and waits for the value it hands to `done`.
// Never call it on the main thread.
template <class T, class Body>
T on_main_and_wait(GtkShell& shell, Body body) {
  if (std::this_thread::get_id() == main_thread_id()) {
    // Waiting here would stop the loop that must serve the wait.
    g_printerr("wexmor: a blocking call on the main thread was refused\n");
    return T{};
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  shell.post(
      [promise, body]() mutable { body([promise](T v) { promise->set_value(std::move(v)); }); });
  return fut.get();
}

// The platform's page interface script with this process's token.
std::string page_interface_script(std::string_view token);

#ifdef WXR_TEST_HOOKS
// Starts the test endpoint on the UNIX socket named by WXR_TEST_SOCKET, if set.
void start_test_hooks(GtkShell& shell);
#endif

}  // namespace wxr::platform
