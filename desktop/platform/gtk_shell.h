// Inside the GTK platform only: the shell object shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/outbox.h"
#include "platform/webview.h"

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
};

class GtkShell final : public Shell {
 public:
  GtkShell(Config config, Handlers handlers, std::function<void(Shell&)> setup);

  int run(int argc, char** argv);

  // Shell
  void emit(std::string_view event, const Json& payload) override;
  void post(std::function<void()> fn) override;
  ChannelPtr channel(const Json& arg) override;
  const std::vector<std::string>& start_args() const override { return start_args_; }
  void show_window() override;
  void hide_window() override;
  void exit(int code) override;
  std::string restart() override;
  void clear_web_data(std::function<void(bool)> done) override;
  Geometry geometry() override;
  void set_geometry(const Geometry& g) override;
  std::vector<Monitor> monitors() override;
  void notify(std::string_view title, std::string_view body) override;
  std::string open_path(std::string_view path) override;
  std::string data_dir() const override;
  std::string cache_dir() const override;
  std::vector<std::string> file_dialog(const FileDialog& d) override;
  bool message_dialog(const MessageDialog& d) override;

  // Used by the platform's own files.
  const Config& config() const { return config_; }
  const Handlers& handlers() const { return handlers_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkApplication* app() const { return app_; }
  AppIndicator* indicator() const { return indicator_; }
  // Activates a menu item of the window menu ("quit", "edit.copy" ...) or of the
  // tray menu ("tray.show", "tray.quit"); false if there is none.
  bool activate_menu(std::string_view id);

  // Main-thread dialog bodies; `done` is called once with the result.
  void show_file_dialog(const FileDialog& d, std::function<void(std::vector<std::string>)> done);
  void show_message_dialog(const MessageDialog& d, std::function<void(bool)> done);

  // Test hooks: preset answers, used before any dialog is shown (FIFO).
  struct Preset {
    bool message = false;  // true: answers a message dialog
    bool confirm = false;
    std::vector<std::string> paths;
  };
  void preset_dialog(Preset p);

 private:
  static void on_command_line_cb(GApplication*, GApplicationCommandLine*, gpointer);
  static void on_startup_cb(GApplication*, gpointer);
  static void on_app_scheme(WebKitURISchemeRequest*, gpointer);
  static void on_ipc_scheme(WebKitURISchemeRequest*, gpointer);
  static void on_asset_scheme(WebKitURISchemeRequest*, gpointer);

  void build_window();
  void build_menus(GtkWidget* box);
  void build_tray();
  void handle_arguments(std::vector<std::string> args, std::string cwd, bool remote);
  void handle_ipc(WebKitURISchemeRequest* req);
  void answer_pull();
  void flush();  // main thread: the queued records to the held pull
  void wake();
  void page_committed();
  void claim_schemes();

  Config config_;
  Handlers handlers_;
  std::function<void(Shell&)> setup_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  WebKitURISchemeRequest* pull_ = nullptr;  // the page's held pull request
  std::uint64_t pull_generation_ = 0;
  std::vector<std::string> start_args_;
  std::vector<std::string> exec_args_;  // argv as this process got it, for restart
  std::map<std::string, GtkWidget*, std::less<>> menu_items_;
  std::vector<Preset> presets_;
  std::mutex presets_mu_;
  int exit_code_ = 0;
  bool started_ = false;
};

// The platform's page interface script with this process's token.
std::string page_interface_script(std::string_view token);

#ifdef WXR_TEST_HOOKS
// Starts the test endpoint on the UNIX socket named by WXR_TEST_SOCKET, if set.
void start_test_hooks(GtkShell& shell);
#endif

}  // namespace wxr::platform
