#pragma once
// The seam between the desktop shell and the web-view platform that hosts it.
//
// The platform owns the event loop, the single window "main" with its web view,
// menus, tray, dialogs and desktop services. The shell implements ShellHandler and
// is called back on the main thread; it calls the Platform from the threads each
// operation names. Nothing above this header includes the platform's own headers.
// Its GTK 3 + WebKitGTK implementation is the rest of this folder (gtk_shell.h, made by
// gtk_platform.h); desktop/testing/fake_platform.h is the in-memory twin.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace wxr::desktop {

// The label of the one window the shell works on.
inline constexpr std::string_view kMainWindow = "main";

// ---------------------------------------------------------------------------------
// Commands from the page.

// One answer to a command: a JSON result, raw bytes (only `preview_text` answers
// so) or a JSON error value (always a text in this shell).
struct Answer {
  enum class Kind : std::uint8_t { Ok, OkBytes, Err };
  Kind kind = Kind::Ok;
  nlohmann::json value;  // Ok and Err
  Bytes bytes;           // OkBytes
};

// The one-shot answer slot of one command. The platform makes it with a sink that
// delivers the answer to the page; the shell answers through it exactly once.
// Thread-safe: any thread may answer, the first answer wins and later ones return
// false without reaching the sink. The sink runs on the answering thread, at most
// once; it must not block and may drop the answer (page reloaded meanwhile).
class Resolver {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Each returns true when this was the first answer.
  bool ok(nlohmann::json value) { return resolve({Answer::Kind::Ok, std::move(value), {}}); }
  bool ok_bytes(Bytes bytes) { return resolve({Answer::Kind::OkBytes, nullptr, std::move(bytes)}); }
  bool err(nlohmann::json value) { return resolve({Answer::Kind::Err, std::move(value), {}}); }
  bool resolve(Answer a) {
    if (done_.exchange(true)) return false;
    if (sink_) sink_(std::move(a));
    sink_ = nullptr;
    return true;
  }
  [[nodiscard]] bool answered() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  Sink sink_;
};

// Request headers of a command: only those whose name begins with "x-", names
// lower-cased by the platform, values as the bytes the page sent (not decoded).
using Headers = std::vector<std::pair<std::string, std::string>>;

// A command body: the JSON value the page sent (an object of named arguments) or
// raw bytes.
using Body = std::variant<nlohmann::json, Bytes>;

// One command invocation, as the platform hands it to ShellHandler::on_command.
struct Invocation {
  std::string name;                     // the command name, exact bytes
  std::string window{kMainWindow};      // label of the calling window
  Body body{nlohmann::json::object()};  // JSON arguments or a raw body
  Headers headers;
  std::shared_ptr<Resolver> resolver;  // never null
};

// A byte channel from the shell to the page (`onRx`, `onPcm`).
class Channel {
 public:
  virtual ~Channel() = default;
  // Queues one message for the page, in order per channel. Any thread, never
  // blocks. False once the page that made the channel is gone (reloaded, closed).
  virtual bool send(ByteView message) = 0;
};

// ---------------------------------------------------------------------------------
// Events from the platform.

struct WindowEvent {
  enum class Kind : std::uint8_t {
    Moved,
    Resized,
    CloseRequested,
    FocusGained,
    FocusLost,
    FilesDropped,  // the drop itself, never the hovering
  };
  Kind kind = Kind::Moved;
  std::string window{kMainWindow};           // label of the window
  std::vector<std::filesystem::path> paths;  // FilesDropped: the local paths, in order
};

// ---------------------------------------------------------------------------------
// Menus and tray, built from data.

// Items whose labels and actions come from the platform.
enum class SystemItem : std::uint8_t {
  About,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  CloseWindow,
};

struct MenuItem {
  enum class Kind : std::uint8_t { Action, Separator, System };
  Kind kind = Kind::Action;
  // Action: the identifier reported to ShellHandler::on_menu_event. Items with the
  // same identifier in the application menu and the tray are one item: one action,
  // one accelerator, reported once per activation.
  std::string id;
  std::string text;         // Action: the label
  std::string accelerator;  // Action: "" or like "CmdOrCtrl+Q" (CmdOrCtrl is Ctrl here)
  SystemItem system = SystemItem::About;  // System
};

struct Submenu {
  std::string text;
  std::vector<MenuItem> items;
};

// The application menu: its submenus in order.
struct Menu {
  std::vector<Submenu> submenus;
};

struct Tray {
  std::string id;       // "main"
  std::string tooltip;  // "Wexmor"
  std::vector<MenuItem> items;
  bool default_icon = true;  // use the configuration's window icon when it has one
};

// ---------------------------------------------------------------------------------
// Dialogs.

struct MessageDialog {
  enum class Level : std::uint8_t { Info, Warning, Error };
  Level level = Level::Warning;
  std::string title;
  std::string message;
  std::string ok_label;      // the confirming button
  std::string cancel_label;  // the refusing button
};

// ---------------------------------------------------------------------------------
// Geometry, in physical pixels and screen coordinates.

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A monitor as the window queries report it.
struct Monitor {
  std::string name;  // "" when the system names none
  Rect area;
  Rect work_area;  // the area less panels and docks
  double scale = 1.0;
  bool primary = false;
};

// What the page may read of "main" through the window component.
struct WindowFacts {
  std::string title;
  // Nothing where the windowing system hides window places (Wayland).
  std::optional<Point> inner_position;  // the content area's top-left corner
  std::optional<Point> outer_position;  // the frame's
  Size inner_size;
  Size outer_size;
  double scale = 1.0;
  bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = true,
       resizable = true, maximizable = true, minimizable = true, closable = true, visible = true,
       enabled = true, always_on_top = false;
  bool dark_theme = false;
  std::optional<std::size_t> monitor;  // index into monitor_details() of the one it is on
};

// ---------------------------------------------------------------------------------

// What the shell offers the platform. Every callback runs on the main thread.
class ShellHandler {
 public:
  virtual ~ShellHandler() = default;

  // Once, while the application is built, after the window "main" exists and
  // before the loop runs. An error text (it begins "Wexmor failed to start") makes
  // start-up fail: the platform prints it to standard error and exits non-zero.
  virtual std::expected<void, std::string> on_setup() = 0;

  // A command from the page. True when the name is a command of the shell: it is
  // then answered exactly once through inv.resolver, possibly later and from
  // another thread. False leaves it unanswered and the platform refuses it with
  // "unknown command: <name>".
  virtual bool on_command(Invocation inv) = 0;

  // A window event. For CloseRequested, false prevents the close and true lets the
  // window close; the value means nothing for other kinds.
  virtual bool on_window_event(const WindowEvent& event) = 0;

  // An application-menu or tray item with this identifier was activated (system
  // items are handled by the platform and not reported).
  virtual void on_menu_event(std::string_view id) = 0;

  // The system or the loop wants to end the application: SIGINT, SIGTERM, the
  // desktop session's end request (code nothing). True lets the exit through,
  // false prevents it. Platform::exit is not reported here.
  virtual bool on_exit_requested(std::optional<int> code) = 0;

  // URLs opened through the application's schemes, as one JSON array of texts
  // (at start-up from the process arguments, later from a second launch).
  virtual void on_deep_link(std::string_view urls_json) = 0;

  // The application was launched again while running (the second process ends);
  // its arguments, program path first, and its working folder.
  virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
};

// What the platform offers the shell. Main thread unless an operation says so.
class Platform {
 public:
  virtual ~Platform() = default;

  // Builds the window "main", calls handler.on_setup(), runs the event loop until
  // exit() and returns the exit code. The handler must outlive the call.
  virtual int run(ShellHandler& handler) = 0;
  // Ends the loop with this code, without asking on_exit_requested. Any thread.
  virtual void exit(int code) = 0;
  // Ends this process and starts the application anew with the same arguments. Any
  // thread; off the main thread it may return before the loop carries it out.
  virtual void restart() = 0;

  // The process arguments, program path first.
  virtual std::vector<std::string> args() = 0;
  // The per-user folders derived from the application identifier, or the
  // platform's error text. They are not created. Any thread.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_cache_dir() = 0;

  // The window "main". Each operation returns false when it failed or the window
  // does not exist; the shell ignores failures.
  virtual bool has_main_window() = 0;
  virtual bool show_window() = 0;
  virtual bool hide_window() = 0;
  virtual bool unminimize_window() = 0;
  virtual bool focus_window() = 0;
  // Keeps the window's content out of screenshots and recordings where the system
  // can; false where it cannot.
  virtual bool set_content_protected(std::string_view window, bool on) = 0;

  // Geometry of "main". Queries give nothing when they fail.
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<Point> outer_position() = 0;
  virtual std::optional<Size> inner_size() = 0;
  virtual std::vector<Rect> monitors() = 0;  // full areas; empty when unknown
  // The facts of "main", or nothing without the window.
  virtual std::optional<WindowFacts> window_facts() = 0;
  // Every monitor with its name, work area and scale; empty when unknown.
  virtual std::vector<Monitor> monitor_details() = 0;
  // The pointer in screen coordinates, or nothing when unknown.
  virtual std::optional<Point> cursor_position() = 0;
  virtual bool set_inner_size(Size size) = 0;
  virtual bool set_outer_position(Point position) = 0;
  virtual bool maximize() = 0;

  // Sends an event to the page of "main". Any thread; order is kept per thread;
  // failures are dropped.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
  // The live channel a command argument names ({"__channel": id} made by the page),
  // or null when the value names no channel of the current page. Any thread.
  virtual std::shared_ptr<Channel> channel(const nlohmann::json& arg) = 0;
  // Clears the stored data of the web view of "main" (cookies, storage, caches).
  virtual std::expected<void, std::string> clear_web_data() = 0;

  // A desktop notification; false when it could not be shown.
  virtual bool notify(std::string_view title, std::string_view body) = 0;
  // The number on the application's launcher entry (dock, task bar); nothing hides it.
  // Nothing, or the error text when the session bus cannot be reached. Any thread.
  virtual std::optional<std::string> set_badge_count(std::optional<std::int64_t> count) = 0;
  // Opens a file with its default application; nothing, or the error text.
  virtual std::optional<std::string> open_path(const std::filesystem::path& path) = 0;
  // Hands a URL to the system's handler for its scheme; nothing, or the error text.
  virtual std::optional<std::string> open_url(std::string_view url) = 0;
  // Shows the file in the file manager, selected in its folder; nothing, or the
  // error text. Any thread except the main one: it waits for the file manager.
  virtual std::optional<std::string> reveal_item(const std::filesystem::path& path) = 0;

  // Dialogs. Each blocks the calling thread until the user has chosen and must not
  // be called on the main thread (it is served there meanwhile). Only local paths
  // are returned; a cancel, a failure or a non-local choice gives nothing.
  virtual std::vector<std::filesystem::path> pick_files() = 0;    // several files
  virtual std::optional<std::filesystem::path> pick_image() = 0;  // one of png, jpg, jpeg
  virtual std::optional<std::filesystem::path> save_path(std::string_view suggested_name) = 0;
  // True for the confirming button; false for the other, a closed dialog or a failure.
  virtual bool message_dialog(const MessageDialog& dialog) = 0;
  // A modal password prompt titled `title` that shows `reason`: the typed text, or
  // nothing for Cancel, a closed dialog or a failure. The caller wipes the text.
  virtual std::optional<std::string> password_dialog(std::string_view title,
                                                     std::string_view reason) = 0;

  // Menus and tray, during on_setup. An error text when any part cannot be built.
  virtual std::expected<void, std::string> set_app_menu(const Menu& menu) = 0;
  virtual std::expected<void, std::string> create_tray(const Tray& tray) = 0;
};

}  // namespace wxr::desktop
