// Application life: single instance, arguments and deep links, the window and its
// page, exit requests, restart, geometry, web data and the scheme claim.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "desktop/platform/gtk_shell.h"
#include "desktop/platform/permissions.h"
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace wxr::platform {
namespace {

// Runs the app as a GApplication around one window holding a WebKit view, and turns GTK, WebKit
// and process signals into calls on a ShellHandler. run() stores the handler and enters the loop;
// startup then builds the window, asks the handler to set up and loads the start page, and
// afterwards each command line, local or forwarded, goes through handle_arguments. Window calls
// belong to the main thread, while exit and restart post themselves to it. Sizes and positions are
// multiplied by the integer scale factor on the way out and divided by it on the way in.
bool is_deep_link(std::string_view a) {
  return a.starts_with("wexmor:") || a.starts_with("wexmor-live:");
}

// Sixteen bytes from the kernel's generator become 32 hex digits, high nibble first: the byte 0xAF
// adds "af".
std::string random_token() {
  unsigned char raw[16];
  // An error returns -1, which the unsigned comparison turns into a huge value, so both a failure
  // and a short read end the process rather than yield a guessable token.
  if (getrandom(raw, sizeof raw, 0) != sizeof raw) std::abort();
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// g_bus_get_sync hands out a shared connection, so the unref drops only this probe's reference.
bool session_bus_available() {
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c) return false;
  g_object_unref(c);
  return true;
}

// Main-frame navigation stays on the app's origin; frames may also show the asset
// protocol; new windows are never opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                          gpointer) {
  // TRUE tells WebKit that the decision was taken here; FALSE, further down, leaves it to WebKit's
  // default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  // The slash after the origin is part of the test: without it, a longer host name that merely
  // starts with the same text would match too.
  bool ours = uri.starts_with(std::string(kAppOrigin) + "/") ||
              uri.starts_with("asset://localhost/") || uri == "about:blank" ||
              uri == "about:srcdoc";
  if (!ours) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

// The microphone and camera, for push-to-talk and calls, are granted to the app's own
// page only; the screen and every other device request are refused. The origin is the
// view's main frame's: a frame of another origin never gets this far, since the page
// grants no frame the "microphone" or "camera" feature (both default to the page's own
// origin), and the content policy admits only asset frames.
gboolean on_permission_request(WebKitWebView* v, WebKitPermissionRequest* r, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r)) return FALSE;  // WebKit's default: refused
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(r);
  // Stays empty when the view has no address yet or the origin has no text form, and allow_media
  // is then asked with that empty origin.
  std::string origin;
  if (const char* uri = webkit_web_view_get_uri(v)) {
    if (WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri)) {
      if (gchar* text = webkit_security_origin_to_string(o)) {
        origin = text;
        g_free(text);
      }
      webkit_security_origin_unref(o);
    }
  }
  // The origin carries scheme and host without path or query, so it can be compared with
  // kAppOrigin as a whole. The comparisons with FALSE turn gboolean, an int, into bool.
  const MediaAsk ask{origin, webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                     webkit_user_media_permission_is_for_video_device(media) != FALSE,
                     webkit_user_media_permission_is_for_display_device(media) != FALSE};
  if (allow_media(ask, kAppOrigin)) {
    webkit_permission_request_allow(r);
  } else {
    webkit_permission_request_deny(r);
  }
  // The request has been answered on either branch, so WebKit's default handler must not run as
  // well.
  return TRUE;
}

}  // namespace

// Copies the arguments into strings of its own, because run() and restart() both need them as
// writable, null-terminated arrays, the latter possibly long after startup.
GtkShell::GtkShell(PlatformConfig config, int argc, char** argv)
    : config_(std::move(config)), exec_args_(argv, argv + argc) {
  // Must exist before build_window, which writes it into the page's script. A restart runs this
  // constructor again and so brings a new token.
  core_->token = random_token();
}

// Emitted once, in the primary instance only, and before any "command-line" signal, so the window
// and the handler's setup come first and handle_arguments can rely on them.
void GtkShell::on_startup_cb(GApplication* app, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  g_application_hold(app);  // the window may be hidden to the tray
  s->build_window();
}

// Runs in the primary instance, both for its own start and for each later process that forwards
// its arguments; is_remote tells the two apart.
int GtkShell::on_command_line_cb(GApplication*, GApplicationCommandLine* cl, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  // The working directory can be null, and a std::string must not be built from a null pointer; it
  // becomes the empty string.
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  s->handle_arguments(std::move(args), cwd ? cwd : "",
                      g_application_command_line_get_is_remote(cl));
  return 0;  // the exit status of a second process
}

// Reports a second instance first, then passes all links of that command line in one call as JSON
// text. The arguments "wexmor", "wexmor:a" and "--x" give ["wexmor:a"]: the program name is tested
// as well but has no colon. Without a link, on_deep_link is not called.
void GtkShell::handle_arguments(std::vector<std::string> args, std::string cwd, bool remote) {
  WXR_MAIN_THREAD();
  // "command-line" still follows a startup whose setup failed, and the handler must not be given
  // work in that state.
  if (setup_failed_) return;
  if (remote) handler_->on_second_instance(args, cwd);
  Json urls = Json::array();
  for (const auto& a : args)
    if (is_deep_link(a)) urls.push_back(a);
  if (!urls.empty()) handler_->on_deep_link(urls.dump());
}

// For events whose answer does not matter; the handler's return value is dropped. The close
// request calls the handler directly because it needs that value.
void GtkShell::window_event(desktop::WindowEvent::Kind kind) {
  desktop::WindowEvent e;
  e.kind = kind;
  handler_->on_window_event(e);
}

// Asks the handler and quits only if it agrees. exit here is the member function, not the C
// library's: it posts the quit, so this returns true while the loop is still running.
bool GtkShell::exit_requested() {
  WXR_MAIN_THREAD();
  bool pass = handler_->on_exit_requested(std::nullopt);
  if (pass) exit(0);
  return pass;
}

void GtkShell::build_window() {
  WXR_MAIN_THREAD();
  std::error_code ec;
  // Both functions build their path from GLib's user folders and return no error, hence the
  // unchecked dereference.
  std::filesystem::path data = *app_data_dir(), cache = *app_cache_dir();
  std::filesystem::create_directories(data, ec);
  // WebKit's own stores stay outside the app's cache folder (the asset scope).
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", (data / "webkit").c_str(), "base-cache-directory",
      (cache.string() + ".webkit").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Marking the schemes secure keeps WebKit from treating their content as mixed content, and CORS
  // must be enabled for a page on one scheme to make cross-origin requests to another.
  for (const char* scheme : {kAppScheme, kIpcScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  // The handlers get this as a bare pointer with no destroy callback, so the shell must outlive
  // the web context. They are registered before the view exists, so that the first load already
  // finds them.
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, kIpcScheme, on_ipc_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, kAssetScheme, on_asset_scheme, this, nullptr);

  // The interface script carries the token and is injected into the top frame only, before the
  // page's own scripts run. It has to be added before the first load or that page would start
  // without it.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = page_interface_script(core_->token);
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Microphone and camera, behind on_permission_request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Calls carry media through the engine's own sockets only: the page opens no peer
  // connection of its own, which would reveal addresses outside the engine's rules.
  webkit_settings_set_enable_webrtc(settings, FALSE);
  // Features are looked up by identifier, so one that this WebKit build does not have is simply
  // not found and nothing fails.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    if (!id) continue;
    // Timers keep their rate while the window is hidden or minimised.
    if (std::strcmp(id, "HiddenPageDOMTimerThrottling") == 0 ||
        std::strcmp(id, "HiddenPageDOMTimerThrottlingAutoIncreases") == 0 ||
        std::strcmp(id, "HiddenPageCSSAnimationSuspension") == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
    // The call screens encode and decode with WebCodecs; on wherever a build has them off.
    if (std::strcmp(id, "WebCodecsVideo") == 0 || std::strcmp(id, "WebCodecsAudio") == 0)
      webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  // The entries belong to the list, so they are valid only up to here and need no release of their
  // own.
  webkit_feature_list_unref(features);
#ifdef WXR_TEST_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // A fake microphone and camera, so that push-to-talk and calls run under Xvfb.
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (g_getenv("WXR_TEST_NO_GPU"))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#endif
  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties. The view takes its own references, and the three released below would otherwise
  // leak.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings",
                                       settings, "user-content-manager", ucm, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     // Committed is the point where the view's address has become that of the new
                     // page; the other load stages are of no interest here.
                     if (e != WEBKIT_LOAD_COMMITTED) return;
                     s->page_committed();
                     std::string_view uri = webkit_web_view_get_uri(v);
                     // A second guard behind on_decide_policy. That function lets about:blank
                     // through, for example, but if the main frame commits it, the view is sent
                     // back to the start page. The start page itself lies under the origin, so
                     // this does not loop.
                     if (!uri.starts_with(std::string(kAppOrigin) + "/"))
                       webkit_web_view_load_uri(
                           v, (std::string(kAppOrigin) + "/" + s->config_.start_page).c_str());
                   }),
                   this);

  // Dropped files: only the drop itself counts; WebKit also asks for the data while
  // the drag hovers. The page still gets its own drop events.
  g_signal_connect(
      view_, "drag-drop",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
        // Marks the next data delivery as the result of a real drop. FALSE lets WebKit's own
        // handling go on, which is what then requests the data.
        static_cast<GtkShell*>(self)->dropping_ = true;
        return FALSE;
      }),
      this);
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                  guint, guint, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (!s->dropping_) return;
                     // Cleared at once so that one drop gives at most one event, and data fetched
                     // by a later hover is ignored again.
                     s->dropping_ = false;
                     desktop::WindowEvent e;
                     e.kind = desktop::WindowEvent::Kind::FilesDropped;
                     // Null when the drag carried no list of URIs; the loop and g_strfreev both
                     // accept that. An entry that is not a local file converts to null and is
                     // skipped, and escapes are decoded, so "a%20b.txt" arrives as "a b.txt".
                     gchar** uris = gtk_selection_data_get_uris(data);
                     for (gchar** u = uris; u && *u; ++u)
                       if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                         e.paths.emplace_back(path);
                         g_free(path);
                       }
                     g_strfreev(uris);
                     // A drop without a single local file, such as a dragged web link, is not
                     // reported.
                     if (!e.paths.empty()) s->handler_->on_window_event(e);
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  // The minimum is set on the view, not on the window, so anything else placed in the box adds to
  // it instead of taking room from the page.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.min_width, config_.min_height);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and expanding: a widget packed from the start of the box sits above the
  // page and takes only the height it needs.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  g_signal_connect(
      window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        desktop::WindowEvent e;
        e.kind = desktop::WindowEvent::Kind::CloseRequested;
        // GTK reads the result the other way round: FALSE lets it destroy the window, TRUE stops
        // that. So the handler's true means that the window may close.
        return static_cast<GtkShell*>(self)->handler_->on_window_event(e) ? FALSE : TRUE;
      }),
      this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* c, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkShell*>(self);
                     // GTK sends one event for both kinds of change, so it is compared with the
                     // last values. Going from (100, 50) to (120, 50) at the same size reports
                     // Moved only; a drag of the top left corner can report both.
                     bool moved = c->x != s->last_x_ || c->y != s->last_y_;
                     bool resized = c->width != s->last_w_ || c->height != s->last_h_;
                     // Stored before the handler is called, so that a configure event arriving
                     // during the callback is compared with the current values.
                     s->last_x_ = c->x;
                     s->last_y_ = c->y;
                     s->last_w_ = c->width;
                     s->last_h_ = c->height;
                     if (moved) s->window_event(desktop::WindowEvent::Kind::Moved);
                     if (resized) s->window_event(desktop::WindowEvent::Kind::Resized);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->window_event(desktop::WindowEvent::Kind::FocusGained);
        return FALSE;
      }),
      this);
  g_signal_connect(
      window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->window_event(desktop::WindowEvent::Kind::FocusLost);
        return FALSE;
      }),
      this);
  // Showing the window realises it, which gives it the GdkWindow that the state queries need;
  // on_setup can therefore already use them.
  gtk_widget_show_all(GTK_WIDGET(window_));
  claim_schemes();
  // Setup comes before the page load so that the page finds the handler ready. On failure the page
  // is not loaded, and exit_code_ carries the 1 out through run(), since the command-line handler
  // itself returns 0.
  if (auto r = handler_->on_setup(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    setup_failed_ = true;
    exit_code_ = 1;
    g_application_quit(G_APPLICATION(app_));
    return;
  }
#ifdef WXR_TEST_HOOKS
  start_test_hooks(*this);
#endif
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + config_.start_page).c_str());
}

// Blocks until the application quits. The main thread is recorded first because the thread checks
// and restart() compare against it, and handler_ is kept as a pointer, so the handler must live
// until this returns.
int GtkShell::run(desktop::ShellHandler& handler) {
  set_main_thread();
  handler_ = &handler;
  // With this flag the arguments reach the "command-line" signal, and a second process has its own
  // forwarded to the first one.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!session_bus_available()) {
    std::fprintf(stderr, "wexmor: no session bus; running without the single-instance guard\n");
    // Without uniqueness each process is its own primary instance and handles its own arguments.
    flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  }
  app_ = gtk_application_new(config_.app_id.c_str(), flags);
  // GTK emits "query-end" only for an application registered with the session manager.
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup_cb), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line_cb), this);
  g_signal_connect(app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     static_cast<GtkShell*>(self)->exit_requested();
                   }),
                   this);
  // GLib calls this from the main loop and not inside the signal handler, so ordinary code is
  // allowed here. The source stays installed because the handler may refuse, and a later signal
  // must be able to ask again.
  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->exit_requested();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGTERM, on_signal, this);
  std::vector<char*> argv;
  for (auto& a : exec_args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app_), int(exec_args_.size()), argv.data());
  // A failure reported by GApplication itself wins over the code set by exit() or by a failed
  // setup.
  return status != 0 ? status : exit_code_;
}

// The code is stored and the loop ended in one posted step, so exit_code_ is written on the thread
// that run() reads it from, whichever thread asked.
void GtkShell::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(app_));
  });
}

// Replaces the process image in place: on success nothing after execv runs, no destructors and no
// exit handlers. If execv fails, the error is printed and the function returns to its caller.
void GtkShell::restart() {
  // Callers finish their work on their own threads (the account removal does); the
  // name release and the exec belong to the loop's thread.
  if (std::this_thread::get_id() != main_thread_id()) {
    post([this] { restart(); });
    return;
  }
  // The new image must find the name free, or it would forward to us and end.
  if (GDBusConnection* c = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    GError* e = nullptr;
    // The call is synchronous because the name must be gone before the exec, and it is limited to
    // 5000 ms. An error is only printed and the restart goes on.
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", config_.app_id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &e);
    if (r) g_variant_unref(r);
    if (e) {
      std::fprintf(stderr, "wexmor: restart: %s\n", e->message);
      g_error_free(e);
    }
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  // Nothing this process opened may reach the new image: above all not the
  // profile lock, which the new image must take itself.
  long max_fd = sysconf(_SC_OPEN_MAX);
  // Starts at 3 to leave standard input, output and error open for the new image. Marking the
  // descriptors instead of closing them keeps them usable here in case execv fails.
  for (int fd = 3; fd < max_fd && fd < 65536; ++fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
  std::vector<char*> argv;
  for (auto& a : exec_args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The link leads to the running executable, whatever argv[0] says and wherever the working
  // directory is now.
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "wexmor: restart: %s\n", std::strerror(errno));
}

// Clears all kinds of WebKit data of any age (a time span of 0 sets no limit) and waits for the
// result, from whichever thread it is called.
std::expected<void, std::string> GtkShell::clear_web_data() {
  auto run_clear = [this](std::function<void(bool)> done) {
    WebKitWebsiteDataManager* dm =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
    webkit_website_data_manager_clear(
        dm, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          // The callback goes through C as a plain pointer, so the function object lives on the
          // heap and is deleted here after its single call.
          auto* f = static_cast<std::function<void(bool)>*>(p);
          (*f)(webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res,
                                                        nullptr));
          delete f;
        },
        new std::function<void(bool)>(std::move(done)));
  };
  bool ok = false;
  // Blocking here would stop the very loop that delivers the result, so the main thread runs the
  // loop itself until done is set. Other events are handled meanwhile, so callers must expect
  // handlers to run during this call. The captured locals stay valid because the loop does not
  // leave before the callback.
  if (std::this_thread::get_id() == main_thread_id()) {
    bool done = false;
    run_clear([&](bool r) {
      ok = r;
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
  } else {
    ok = on_main_and_wait<bool>(*this, run_clear);
  }
  if (!ok) return std::unexpected("the web view's data could not be cleared");
  return {};
}

bool GtkShell::show_window() {
  WXR_MAIN_THREAD();
  gtk_widget_show(GTK_WIDGET(window_));
  return true;
}

bool GtkShell::hide_window() {
  WXR_MAIN_THREAD();
  gtk_widget_hide(GTK_WIDGET(window_));
  return true;
}

// As with the other window calls, true means that the request was made. The window manager carries
// it out later, so is_minimized() may still give the old answer right afterwards.
bool GtkShell::unminimize_window() {
  WXR_MAIN_THREAD();
  gtk_window_deiconify(window_);
  return true;
}

// Also shows the window if it was hidden; whether it really gets the focus is up to the window
// manager.
bool GtkShell::focus_window() {
  WXR_MAIN_THREAD();
  gtk_window_present(window_);
  return true;
}

namespace {

int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// Position and size are both multiplied: a 1920 by 1080 monitor at (1920, 0) with scale 2 becomes
// 3840 by 2160 at (3840, 0).
desktop::Rect scaled(const GdkRectangle& r, int s) {
  return {r.x * s, r.y * s, std::uint32_t(r.width * s), std::uint32_t(r.height * s)};
}

// Empty until the widget is realised, since the state belongs to the GdkWindow. Callers pass that
// on as "unknown" instead of answering false.
std::optional<GdkWindowState> state_of(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  if (!g) return std::nullopt;
  return gdk_window_get_state(g);
}

// Wayland does not tell clients where their windows are. The display is tested at run time,
// because a GDK built with Wayland support may still be running on X11.
bool positions_readable() {
#ifdef GDK_WINDOWING_WAYLAND
  return !GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
  return true;
#endif
}

}  // namespace

std::optional<bool> GtkShell::is_minimized() {
  WXR_MAIN_THREAD();
  auto st = state_of(window_);
  if (!st) return std::nullopt;
  return (*st & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> GtkShell::is_maximized() {
  WXR_MAIN_THREAD();
  auto st = state_of(window_);
  if (!st) return std::nullopt;
  return (*st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

std::optional<desktop::Point> GtkShell::outer_position() {
  WXR_MAIN_THREAD();
  if (!positions_readable()) return std::nullopt;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  int s = scale_of(window_);
  return desktop::Point{x * s, y * s};
}

std::optional<desktop::Size> GtkShell::inner_size() {
  WXR_MAIN_THREAD();
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  int s = scale_of(window_);
  return desktop::Size{std::uint32_t(w * s), std::uint32_t(h * s)};
}

// Whole-number division: at scale 2, 1001 by 700 becomes 500 by 350, which inner_size() reads back
// as 1000 by 700. The lower bound of 1 is there because GTK rejects a size of zero.
bool GtkShell::set_inner_size(desktop::Size size) {
  WXR_MAIN_THREAD();
  int s = scale_of(window_);
  gtk_window_resize(window_, std::max(1, int(size.width) / s), std::max(1, int(size.height) / s));
  return true;
}

// The division cuts towards zero, so at scale 2 an x of -3 becomes -1, and odd coordinates do not
// read back exactly.
bool GtkShell::set_outer_position(desktop::Point p) {
  WXR_MAIN_THREAD();
  int s = scale_of(window_);
  gtk_window_move(window_, p.x / s, p.y / s);
  return true;
}

bool GtkShell::maximize() {
  WXR_MAIN_THREAD();
  gtk_window_maximize(window_);
  return true;
}

std::vector<desktop::Rect> GtkShell::monitors() {
  WXR_MAIN_THREAD();
  std::vector<desktop::Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    out.push_back(scaled(r, gdk_monitor_get_scale_factor(m)));
  }
  return out;
}

namespace {

// Either the application preference or the theme's name is enough: "Adwaita-dark" counts as dark.
// The suffix test is case sensitive, so a name ending in "-Dark" does not match.
bool prefers_dark() {
  GtkSettings* st = gtk_settings_get_default();
  if (!st) return false;
  gboolean dark = false;
  gchar* theme = nullptr;
  g_object_get(st, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  const bool named_dark = theme && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  return dark || named_dark;
}

}  // namespace

// Works in two parts: size, title and the GTK properties are read in any case, while the frame,
// positions, state flags and monitor need a GdkWindow and keep their defaults without one.
std::optional<desktop::WindowFacts> GtkShell::window_facts() {
  WXR_MAIN_THREAD();
  if (!window_) return std::nullopt;
  desktop::WindowFacts f;
  const int s = scale_of(window_);
  f.scale = s;
  const char* title = gtk_window_get_title(window_);
  f.title = title ? title : "";
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  f.inner_size = {std::uint32_t(w * s), std::uint32_t(h * s)};
  // The fallback for a window that is not realised yet; the frame extents, which include the
  // window manager's border, replace it below.
  f.outer_size = f.inner_size;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
  if (g) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    f.outer_size = {std::uint32_t(frame.width * s), std::uint32_t(frame.height * s)};
    if (positions_readable()) {
      int x = 0, y = 0;
      gdk_window_get_origin(g, &x, &y);
      f.inner_position = desktop::Point{x * s, y * s};
      f.outer_position = desktop::Point{frame.x * s, frame.y * s};
    }
    const GdkWindowState st = gdk_window_get_state(g);
    f.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    f.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    f.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    f.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* here = gdk_display_get_monitor_at_window(d, g);
    // Turns the monitor pointer into its index in GDK's order, the same order in which monitors()
    // and monitor_details() list them. With no monitor found, the loop does not run and the field
    // stays as it was.
    for (int i = 0; here && i < gdk_display_get_n_monitors(d); ++i) {
      if (gdk_display_get_monitor(d, i) == here) f.monitor = std::size_t(i);
    }
  }
  f.focused = gtk_window_is_active(window_);
  f.decorated = gtk_window_get_decorated(window_);
  f.resizable = gtk_window_get_resizable(window_);
  f.maximizable = f.resizable;  // GTK maximises exactly the windows it lets resize
  f.minimizable = gtk_window_get_type_hint(window_) == GDK_WINDOW_TYPE_HINT_NORMAL;
  f.closable = gtk_window_get_deletable(window_);
  f.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  f.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window_));
  f.dark_theme = prefers_dark();
  return f;
}

std::vector<desktop::Monitor> GtkShell::monitor_details() {
  WXR_MAIN_THREAD();
  std::vector<desktop::Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    const int s = gdk_monitor_get_scale_factor(m);
    GdkRectangle area, work;
    gdk_monitor_get_geometry(m, &area);
    // The work area is the part of the monitor not taken by panels and docks, so it can be smaller
    // than the full area.
    gdk_monitor_get_workarea(m, &work);
    const char* model = gdk_monitor_get_model(m);
    out.push_back({model ? model : "", scaled(area, s), scaled(work, s), double(s),
                   bool(gdk_monitor_is_primary(m))});
  }
  return out;
}

std::optional<desktop::Point> GtkShell::cursor_position() {
  WXR_MAIN_THREAD();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer || !positions_readable()) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  // The pointer is scaled by the window's factor, so that it shares the window's coordinates; 1
  // stands in before a window exists.
  const int s = window_ ? scale_of(window_) : 1;
  return desktop::Point{x * s, y * s};
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / config_.app_id;
}

std::expected<std::filesystem::path, std::string> GtkShell::app_cache_dir() {
  return std::filesystem::path(g_get_user_cache_dir()) / config_.app_id;
}

// Written anew at each start, so the entry follows the executable if it has moved. Opening a link
// then starts this program with the link as argument, and it comes in through handle_arguments.
// Failures are not reported, and startup goes on without the claim.
void GtkShell::claim_schemes() {
  WXR_MAIN_THREAD();
  // The desktop entry that names this executable the handler of both schemes.
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return;
  std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string file = config_.app_id + ".desktop";
  gchar* quoted = g_shell_quote(exe);
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + config_.product +
                      "\nExec=" + std::string(quoted) +
                      " %u\nTerminal=false\nNoDisplay=true\n"
                      "MimeType=x-scheme-handler/wexmor;x-scheme-handler/wexmor-live;\n";
  g_free(quoted);
  g_free(exe);
  g_file_set_contents((dir / file).c_str(), entry.c_str(), gssize(entry.size()), nullptr);
  // Reads back the file just written, so the write has to come first; null means that it could not
  // be loaded as an entry, and there is nothing to register.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((dir / file).c_str());
  if (!info) return;
  for (const char* type : {"x-scheme-handler/wexmor", "x-scheme-handler/wexmor-live"})
    g_app_info_set_as_default_for_type(G_APP_INFO(info), type, nullptr);
  g_object_unref(info);
}

}  // namespace wxr::platform
