/*
 * Holds the desktop application's shared state and the reactions to what the platform reports:
 * window, menu, deep-link, exit and command events. Shell receives these callbacks and passes them
 * to free functions working on one shared App. The engine sits in a locked slot; code takes or
 * copies the handle under the lock and uses it outside. Closing and quitting are first put to the
 * page as a "close-requested" event, and the quitting flag later lets the real exit through.
 * Engine handles are given up through release_engine, so that a shutdown does not block the
 * calling thread.
 */
#include "desktop/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "desktop/account.h"
#include "desktop/app_config.h"
#include "desktop/bridge.h"
#include "desktop/components.h"
#include "desktop/recovery.h"
#include "desktop/winstate.h"

namespace wxr::desktop {

// ---------------------------------------------------------------------------------
// App

App::App(Platform& p, KeyStore& k, ShellOptions o)
    : platform(p),
      keystore(k),
      options(std::move(o)),
      commands(builtin_commands()),
      winstate{[](App& a) { winstate::save(a.platform); },
               [](App& a) { winstate::restore(a.platform); }},
      rt_(std::make_unique<runtime::Runtime>("wxr-shell")) {}

App::~App() { shutdown(); }

// Runs twice in the normal course, from Shell's destructor and again from App's, so the runtime's
// shutdown has to bear a repeated call.
void App::shutdown() { rt_->shutdown(); }

void App::release_engine(EngineHandle engine) {
  if (!engine) return;
  {
    // Counted before the thread starts; otherwise a wait_for_releases called right after could see
    // zero and return too early.
    std::lock_guard lk(releases_->m);
    ++releases_->running;
  }
  // The last handle shuts the engine down, which joins its threads: never on the
  // main thread. The thread may outlive the App, so it holds only the counter.
  std::thread([r = releases_, e = std::move(engine)]() mutable {
    // The handle goes before the count drops, so a count of zero means that any engine shutdown
    // started by these threads has finished.
    e.reset();
    std::lock_guard lk(r->m);
    --r->running;
    r->cv.notify_all();
  }).detach();
}

// False when the limit passes first. Only handles given to release_engine are counted, not copies
// still held elsewhere.
bool App::wait_for_releases(std::chrono::milliseconds limit) {
  std::unique_lock lk(releases_->m);
  return releases_->cv.wait_for(lk, limit, [&] { return releases_->running == 0; });
}

std::uint64_t App::now_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.clock().time_since_epoch())
          .count();
  // A clock set before the epoch gives 0; the cast alone would turn a negative time into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t App::now_secs() const { return now_ms() / 1000; }

// ---------------------------------------------------------------------------------
// Folders and the log

std::expected<std::filesystem::path, std::string> data_dir(App& app) {
  return data_dir(app.platform);
}

std::optional<std::filesystem::path> granted_file(App& app) { return granted_file(app.platform); }

GuardPlaces guard_places(App& app) { return guard_places(app.platform); }

PageFiles page_files(App& app) { return {app.platform, app.granted}; }

// The parts carry plain references into the App. The callbacks hold the shared pointer, so those
// references stay valid as long as the parts, or a copy of them, exist.
AccountParts account_parts(const AppPtr& app) {
  return {app->platform,
          app->keystore,
          app->engine_slot,
          [app](std::chrono::milliseconds d) { app->options.sleeper(d); },
          [app](EngineHandle engine) { app->release_engine(std::move(engine)); },
          [app](std::chrono::milliseconds limit) { return app->wait_for_releases(limit); }};
}

BridgeParts bridge_parts(const AppPtr& app) {
  // The event callback holds the App weakly. If an engine in the App's own slot kept a strong
  // pointer, the two would keep each other alive. Events that arrive after the App is gone are
  // dropped.
  std::weak_ptr<App> weak = app;
  return {page_files(*app),
          app->keystore,
          app->start_lock,
          app->lock_file,
          app->engine_slot,
          app->fresh_account,
          [app](EngineHandle engine) { app->release_engine(std::move(engine)); },
          [app](std::string_view line) { log(*app, line); },
          [weak](nlohmann::json payload) {
            if (auto a = weak.lock()) a->platform.emit("engine", std::move(payload));
          },
          app};
}

ComponentParts component_parts(const AppPtr& app) {
  return {page_files(*app), app->listeners, app->current_links, app};
}

RecoveryParts recovery_parts(const AppPtr& app) {
  return {app->platform, app->engine_slot, app->fresh_account,
          [app](EngineHandle engine) { app->release_engine(std::move(engine)); }};
}

void grant(App& app, const std::filesystem::path& path) { grant(page_files(app), path); }

bool path_allowed(App& app, std::string_view path) { return path_allowed(page_files(app), path); }

// Logging is best effort: without a data folder, or when the file cannot be opened, the line is
// dropped and the caller is not told.
void log(App& app, std::string_view message) {
  const auto base = app.platform.app_data_dir();
  if (!base) return;
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  // A line has the form "1700000000 [profile] message", with the time in whole seconds.
  std::string line = std::to_string(app.now_secs());
  line += " [";
  line += profile();
  line += "] ";
  line += message;
  line += '\n';
  const std::filesystem::path file = *base / "desktop.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write call keeps the line whole among concurrent appenders.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// ---------------------------------------------------------------------------------
// Window, foreground, quit

void show_main_window(App& app) {
  if (app.platform.has_main_window()) {
    app.platform.show_window();
    app.platform.unminimize_window();
    app.platform.focus_window();
  }
  // Sent even when there is no main window, so the engine's state does not depend on one.
  set_foreground(app, true);
}

// Empties the slot and makes the caller the owner. Pass the result to release_engine, since
// dropping the last handle here would run the engine's shutdown on the calling thread.
EngineHandle take_engine(App& app) {
  std::lock_guard lk(app.engine_slot.m);
  return std::exchange(app.engine_slot.value, nullptr);
}

void set_foreground(App& app, bool on) {
  EngineHandle engine;
  {
    std::lock_guard lk(app.engine_slot.m);
    // Copied so that the lock is not held during the request; the copy keeps the engine alive if
    // another thread empties the slot meanwhile.
    engine = app.engine_slot.value;
  }
  if (!engine) return;
  // Not waited for: the engine carries it out on its side, where the handle goes too.
  ask(std::move(engine), "foreground", nlohmann::json{{"foreground", on}}, [](EngineReply) {});
}

void request_quit(const std::shared_ptr<App>& app) {
  // Only the first request passes, so repeated quits neither send the event again nor start a
  // second timer.
  if (app->quit_requested.exchange(true)) return;
  // True tells the page that the whole application is to quit; a plain window close sends false.
  app->platform.emit("close-requested", true);
  // The fuse: if the page has not ended the application within 20 seconds, this thread does. It
  // holds the App, so the state it touches is still there when it wakes.
  std::thread([app] {
    app->options.sleeper(std::chrono::seconds(20));
    // Set before the exit, because the close and exit handlers refuse while the flag is unset.
    app->quitting.exchange(true);
    app->platform.exit(0);
  }).detach();
}

namespace {

void save_window(App& app) {
  if (app.winstate.save && app.platform.has_main_window()) app.winstate.save(app);
}

}  // namespace

// Carries out the close. With quit the engine is released and the application exits; otherwise the
// window is only hidden and the engine keeps running in the background.
void app_close(App& app, bool quit) {
  // Saved first, while the window is still there and visible.
  save_window(app);
  if (quit) {
    app.quitting.exchange(true);
    // Only starts the release; Shell::run waits for it after the platform's loop has ended.
    app.release_engine(take_engine(app));
    app.platform.exit(0);
    return;
  }
  if (app.platform.has_main_window()) app.platform.hide_window();
  set_foreground(app, false);
}

void notify(App& app, std::string_view title, std::string_view body) {
  (void)app.platform.notify(title, body);
}

// ---------------------------------------------------------------------------------
// Start-up

Menu app_menu() {
  const MenuItem quit{MenuItem::Kind::Action, "quit", std::string(config::kQuitText),
                      "CmdOrCtrl+Q"};
  const MenuItem sep{MenuItem::Kind::Separator, "", "", ""};
  auto sys = [](SystemItem s) { return MenuItem{MenuItem::Kind::System, "", "", "", s}; };
  Menu m;
  // The quit item has to stay last in this first submenu, because tray() picks it up from there by
  // position.
  m.submenus.push_back({std::string(config::kProductName), {sys(SystemItem::About), sep, quit}});
  m.submenus.push_back(
      {"Edit",
       {sys(SystemItem::Undo), sys(SystemItem::Redo), sep, sys(SystemItem::Cut),
        sys(SystemItem::Copy), sys(SystemItem::Paste), sys(SystemItem::SelectAll)}});
  m.submenus.push_back({"Window", {sys(SystemItem::Minimize), sys(SystemItem::CloseWindow)}});
  return m;
}

Tray tray() {
  Tray t;
  t.id = "main";
  t.tooltip = std::string(config::kTrayTooltip);
  t.items.push_back({MenuItem::Kind::Action, "show", std::string(config::kShowText), ""});
  t.items.push_back(app_menu().submenus.front().items.back());  // the shared "quit" item
  return t;
}

std::expected<void, std::string> setup_shell(App& app) {
  Platform& p = app.platform;
  if (p.has_main_window()) {
    // The saved state is restored before the autostart check, so a start with --autostart still
    // ends with the window hidden.
    if (app.winstate.restore) app.winstate.restore(app);
    const auto args = p.args();
    if (std::find(args.begin(), args.end(), "--autostart") != args.end()) p.hide_window();
  }
  // A menu that fails ends the set-up before the tray is tried, and the error reaches
  // Shell::on_setup.
  if (auto r = p.set_app_menu(app_menu()); !r) return r;
  return p.create_tray(tray());
}

// ---------------------------------------------------------------------------------
// Events

void on_menu_event(const std::shared_ptr<App>& app, std::string_view id) {
  if (id == "quit") {
    request_quit(app);
  } else if (id == "show") {
    show_main_window(*app);
  }
}

// True lets the platform carry on with the event. False is returned only for a close request while
// the application is not quitting; the page then decides what happens.
bool on_window_event(App& app, const WindowEvent& event) {
  using Kind = WindowEvent::Kind;
  if (event.window == kMainWindow) {
    if (event.kind == Kind::CloseRequested || event.kind == Kind::FocusLost) {
      save_window(app);
    } else if (event.kind == Kind::Moved || event.kind == Kind::Resized) {
      const std::uint64_t now = app.now_ms();
      // The time is stored for every event, saved or not, so the gap is measured from the previous
      // event. With events at 10,000, 10,200 and 10,900 ms the second (200 ms) is skipped and the
      // third (700 ms) saves. The end of a steady drag is therefore caught by the save on lost
      // focus or close.
      const std::uint64_t prev = app.last_move_resize_ms.exchange(now);
      // A clock that stepped back counts as no time passed.
      const std::uint64_t since = now > prev ? now - prev : 0;
      if (since >= 500) save_window(app);
    }
  }
  if (event.kind == Kind::FilesDropped) {
    // Dropping a file is what grants the page access to its path, in any window and not just the
    // main one.
    for (const auto& path : event.paths) grant(app, path);
  }
  if (event.kind == Kind::CloseRequested) {
    if (app.quitting.load()) return true;
    app.platform.emit("close-requested", false);
    return false;
  }
  return true;
}

bool on_run_event(const std::shared_ptr<App>& app, std::optional<int> code) {
  // An exit that carries a code, such as the exit(0) of the quit paths, goes through. One without
  // a code is held back and turned into a quit request.
  if (code || app->quitting.load()) return true;
  request_quit(app);
  return false;
}

std::vector<std::string> accepted_deep_links(std::string_view urls_json) {
  std::vector<std::string> out;
  // Parsing does not throw here: malformed text gives a value that is not an array, and so an
  // empty result.
  const auto j = nlohmann::json::parse(urls_json, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& u : j) {
    if (!u.is_string()) continue;
    const std::string& url = u.get_ref<const std::string&>();
    const std::size_t colon = url.find(':');
    // A link of 4,095 bytes still passes, one of 4,096 is skipped. Bad entries are left out one by
    // one without rejecting the rest.
    if (colon == std::string::npos || url.size() > 4095) continue;
    const std::string_view scheme(url.data(), colon);
    const auto& schemes = config::kDeepLinkSchemes;
    // The match is exact, so a scheme in different letter case is not accepted.
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) continue;
    out.push_back(url);
  }
  return out;
}

void on_deep_link(App& app, std::string_view urls_json) {
  auto urls = accepted_deep_links(urls_json);
  if (!urls.empty()) {
    std::lock_guard lk(app.current_links.m);
    // Stored before the events go out, so a page that reacts to one already finds the new links. A
    // batch without an accepted link leaves the earlier ones in place.
    app.current_links.value = urls;
  }
  for (std::string& url : urls) {
    show_main_window(app);
    app.platform.emit("deep-link", std::move(url));
  }
}

void on_second_instance(App& app) { show_main_window(app); }

// ---------------------------------------------------------------------------------
// Shell

Shell::Shell(Platform& platform, KeyStore& keystore, ShellOptions options)
    : app_(std::make_shared<App>(platform, keystore, std::move(options))) {}

// Other threads may still hold the App, so the runtime is stopped here and not left to the last
// pointer.
Shell::~Shell() { app_->shutdown(); }

int Shell::run() {
  const int code = app_->platform.run(*this);
  // However the window ended (the quit fuse among them), the engine still in the
  // slot must not die with the application on this thread.
  app_->release_engine(take_engine(*app_));
  // At most 10 seconds; the exit code is returned even if a release is still running.
  app_->wait_for_releases(std::chrono::seconds(10));
  return code;
}

std::expected<void, std::string> Shell::on_setup() {
  auto r = setup_shell(*app_);
  if (!r) return std::unexpected("Wexmor failed to start: " + r.error());
  return {};
}

// Commands, menu events and exit requests get the shared pointer because they can start work that
// outlasts the call.
bool Shell::on_command(Invocation inv) { return invoke_handler(app_, std::move(inv)); }
bool Shell::on_window_event(const WindowEvent& event) {
  return desktop::on_window_event(*app_, event);
}
void Shell::on_menu_event(std::string_view id) { desktop::on_menu_event(app_, id); }
bool Shell::on_exit_requested(std::optional<int> code) { return on_run_event(app_, code); }
void Shell::on_deep_link(std::string_view urls_json) { desktop::on_deep_link(*app_, urls_json); }
void Shell::on_second_instance(std::vector<std::string>, std::string) {
  desktop::on_second_instance(*app_);
}

}  // namespace wxr::desktop
