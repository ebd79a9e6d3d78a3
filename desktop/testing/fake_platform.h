#pragma once
// An in-memory Platform for tests: folders under a given root, a window that is a
// few flags, and a record of everything the shell asked for. Thread-safe where the
// Platform contract says "any thread".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/platform.h"

namespace wxr::desktop::testing {

class FakeChannel final : public Channel {
 public:
  bool send(ByteView message) override {
    std::lock_guard lk(m);
    if (closed) return false;
    messages.emplace_back(message.begin(), message.end());
    return true;
  }
  std::mutex m;
  bool closed = false;
  std::vector<Bytes> messages;
};

class FakePlatform final : public Platform {
 public:
  // Folders: <root>/data and <root>/cache unless set otherwise.
  explicit FakePlatform(std::filesystem::path root = {})
      : data_dir(root.empty() ? root : root / "data"),
        cache_dir(root.empty() ? root : root / "cache") {}

  int run(ShellHandler& handler) override {
    handler_ = &handler;
    if (auto r = handler.on_setup(); !r) {
      setup_error = r.error();
      return 1;
    }
    return wait_exit(std::chrono::seconds(10)).value_or(0);
  }
  void exit(int code) override {
    {
      std::lock_guard lk(m_);
      exits.push_back(code);
    }
    cv_.notify_all();
  }
  void restart() override { ++restarts; }

  std::vector<std::string> args() override { return argv; }
  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    if (data_dir.empty()) return std::unexpected(std::string("no data folder"));
    return data_dir;
  }
  std::expected<std::filesystem::path, std::string> app_cache_dir() override {
    if (cache_dir.empty()) return std::unexpected(std::string("no cache folder"));
    return cache_dir;
  }

  bool has_main_window() override { return window; }
  bool show_window() override {
    return op("show", [&] { visible = true; });
  }
  bool hide_window() override {
    return op("hide", [&] { visible = false; });
  }
  bool unminimize_window() override {
    return op("unminimize", [&] { minimized = false; });
  }
  bool focus_window() override {
    return op("focus", [] {});
  }
  bool set_content_protected(std::string_view, bool on) override {
    return op(on ? "protect" : "unprotect", [&] { protected_ = on; });
  }

  std::optional<bool> is_minimized() override { return minimized; }
  std::optional<bool> is_maximized() override { return maximized; }
  std::optional<Point> outer_position() override { return position; }
  std::optional<Size> inner_size() override { return size; }
  std::vector<Rect> monitors() override { return screens; }
  std::optional<WindowFacts> window_facts() override {
    if (!window) return std::nullopt;
    return facts;
  }
  std::vector<Monitor> monitor_details() override { return monitor_list; }
  std::optional<Point> cursor_position() override { return cursor; }
  bool set_inner_size(Size s) override {
    return op("size", [&] { size = s; });
  }
  bool set_outer_position(Point p) override {
    return op("move", [&] { position = p; });
  }
  bool maximize() override {
    return op("maximize", [&] { maximized = true; });
  }

  void emit(std::string_view event, nlohmann::json payload) override {
    if (before_emit) before_emit(event);
    std::lock_guard lk(m_);
    events.emplace_back(std::string(event), std::move(payload));
  }
  std::shared_ptr<Channel> channel(const nlohmann::json& arg) override {
    if (!arg.is_object() || !arg.contains("__channel")) return nullptr;
    const auto& id = arg["__channel"];
    if (!id.is_number_integer() || id < 0) return nullptr;
    std::lock_guard lk(m_);
    auto& ch = channels[id.get<std::uint64_t>()];
    if (!ch) ch = std::make_shared<FakeChannel>();
    return ch;
  }
  std::expected<void, std::string> clear_web_data() override {
    ++web_data_clears;
    return {};
  }

  std::optional<std::string> set_badge_count(std::optional<std::int64_t> count) override {
    std::lock_guard lk(m_);
    badges.push_back(count);
    return badge_error;
  }
  bool notify(std::string_view title, std::string_view body) override {
    std::lock_guard lk(m_);
    notifications.emplace_back(std::string(title), std::string(body));
    return notify_works;
  }
  std::optional<std::string> open_path(const std::filesystem::path& path) override {
    std::lock_guard lk(m_);
    opened.push_back(path);
    return std::nullopt;
  }

  std::optional<std::string> open_url(std::string_view url) override {
    std::lock_guard lk(m_);
    urls.emplace_back(url);
    return std::nullopt;
  }
  std::optional<std::string> reveal_item(const std::filesystem::path& path) override {
    std::lock_guard lk(m_);
    revealed.push_back(path);
    return reveal_error;
  }

  std::vector<std::filesystem::path> pick_files() override { return dialog("pick_files", files); }
  std::optional<std::filesystem::path> pick_image() override { return dialog("pick_image", image); }
  std::optional<std::filesystem::path> save_path(std::string_view name) override {
    {
      std::lock_guard lk(m_);
      suggested.emplace_back(name);
    }
    return dialog("save_path", saved);
  }
  bool message_dialog(const MessageDialog&) override { return dialog("message", confirm); }
  std::optional<std::string> password_dialog(std::string_view title,
                                             std::string_view reason) override {
    {
      std::lock_guard lk(m_);
      password_prompts.emplace_back(std::string(title), std::string(reason));
    }
    return dialog("password", password);
  }

  std::expected<void, std::string> set_app_menu(const Menu& m) override {
    if (fail_menu) return std::unexpected(std::string("menu refused"));
    menu = m;
    return {};
  }
  std::expected<void, std::string> create_tray(const Tray& t) override {
    if (fail_tray) return std::unexpected(std::string("no tray"));
    tray = t;
    return {};
  }

  // --- what tests look at ---

  // The first exit code once one was asked for, waiting up to `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return !exits.empty(); });
    if (exits.empty()) return std::nullopt;
    return exits.front();
  }
  std::vector<std::pair<std::string, nlohmann::json>> events_named(std::string_view name) {
    std::lock_guard lk(m_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : events) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> window_ops() {
    std::lock_guard lk(m_);
    return ops;
  }
  std::size_t dialogs_shown() {
    std::lock_guard lk(m_);
    return dialogs.size();
  }

  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::vector<std::string> argv{"/usr/bin/wexmor"};
  bool window = true;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool protected_ = false;
  std::optional<Point> position = Point{10, 20};
  std::optional<Size> size = Size{1120, 740};
  std::vector<Rect> screens{{0, 0, 1920, 1080}};
  WindowFacts facts;
  std::vector<Monitor> monitor_list;
  std::optional<Point> cursor;
  std::optional<std::string> reveal_error;  // the reveal_item answer
  bool notify_works = true;
  std::optional<std::string> badge_error;              // the set_badge_count answer
  std::vector<std::optional<std::int64_t>> badges;      // set_badge_count, in order
  bool fail_menu = false;
  bool fail_tray = false;
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> image;
  std::optional<std::filesystem::path> saved;
  bool confirm = false;
  std::optional<std::string> password;                                // the password_dialog answer
  std::vector<std::pair<std::string, std::string>> password_prompts;  // title, reason
  // Runs on the emitting thread before each emit (a test may stall it there).
  std::function<void(std::string_view)> before_emit;

  std::optional<Menu> menu;
  std::optional<Tray> tray;
  std::string setup_error;
  std::vector<int> exits;
  int restarts = 0;
  int web_data_clears = 0;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::filesystem::path> opened;
  std::vector<std::string> urls;                // open_url, in order
  std::vector<std::filesystem::path> revealed;  // reveal_item, in order
  std::vector<std::string> dialogs;
  std::vector<std::string> suggested;  // the names given to save_path, in order
  std::map<std::uint64_t, std::shared_ptr<FakeChannel>> channels;

 private:
  template <class F>
  bool op(const char* name, F f) {
    std::lock_guard lk(m_);
    ops.emplace_back(name);
    if (!window) return false;
    f();
    return true;
  }
  template <class T>
  T dialog(const char* name, const T& answer) {
    std::lock_guard lk(m_);
    dialogs.emplace_back(name);
    return answer;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> ops;
  ShellHandler* handler_ = nullptr;
};

}  // namespace wxr::desktop::testing
