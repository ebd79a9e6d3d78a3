// Application life: single instance, arguments and deep links, the window and its
// page, exit requests, restart, geometry, web data and the scheme claim.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/gtk_shell.h"
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace wxr::platform {
namespace {

bool is_deep_link(std::string_view a) {
  return a.starts_with("wexmor:") || a.starts_with("wexmor-live:");
}

bool session_bus_available() {
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c) return false;
  g_object_unref(c);
  return true;
}

std::string user_dir(const char* base, const std::string& id) {
  return (std::filesystem::path(base) / id).string();
}

// Main-frame navigation stays on the app's origin; frames may also show the asset
// protocol; new windows are never opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  bool ours = uri.starts_with(std::string(kAppOrigin) + "/") ||
              uri.starts_with("asset://localhost/") || uri == "about:blank" ||
              uri == "about:srcdoc";
  if (!ours) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void GtkShell::on_startup_cb(GApplication* app, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  g_application_hold(app);  // the window may be hidden to the tray
  s->build_window();
}

void GtkShell::on_command_line_cb(GApplication*, GApplicationCommandLine* cl, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  s->handle_arguments(std::move(args), cwd ? cwd : "", g_application_command_line_get_is_remote(cl));
}

void GtkShell::handle_arguments(std::vector<std::string> args, std::string cwd, bool remote) {
  WXR_MAIN_THREAD();
  if (!remote && !started_) start_args_ = args;
  if (remote && handlers_.second_instance) handlers_.second_instance(args, cwd);
  started_ = true;
  Json urls = Json::array();
  for (const auto& a : args)
    if (is_deep_link(a)) urls.push_back(a);
  if (!urls.empty() && handlers_.deep_link) handlers_.deep_link(urls.dump());
}

void GtkShell::build_window() {
  WXR_MAIN_THREAD();
  std::filesystem::create_directories(data_dir());
  // WebKit's own stores stay outside the app's cache folder (the asset scope).
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", (data_dir() + "/webkit").c_str(), "base-cache-directory",
      (cache_dir() + ".webkit").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (const char* scheme : {kAppScheme, kIpcScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, kIpcScheme, on_ipc_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, kAssetScheme, on_asset_scheme, this, nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = page_interface_script(core_->token);
  WebKitUserScript* us = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Timers keep their rate while the window is hidden or minimised.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    if (id && (std::strcmp(id, "HiddenPageDOMTimerThrottlingEnabled") == 0 ||
               std::strcmp(id, "HiddenPageDOMTimerThrottlingAutoIncreases") == 0 ||
               std::strcmp(id, "HiddenPageCSSAnimationSuspensionEnabled") == 0))
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
#ifdef WXR_TEST_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (g_getenv("WXR_TEST_NO_GPU"))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#endif
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings",
                                       settings, "user-content-manager", ucm, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (e != WEBKIT_LOAD_COMMITTED) return;
                     s->page_committed();
                     std::string_view uri = webkit_web_view_get_uri(v);
                     if (!uri.starts_with(std::string(kAppOrigin) + "/"))
                       webkit_web_view_load_uri(
                           v, (std::string(kAppOrigin) + "/" + s->config_.start_page).c_str());
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.min_width, config_.min_height);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  build_menus(box);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto& h = static_cast<GtkShell*>(self)->handlers_;
                     bool pass = !h.window_event || h.window_event(WindowEvent::kCloseRequested);
                     return pass ? FALSE : TRUE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
                     auto& h = static_cast<GtkShell*>(self)->handlers_;
                     if (h.window_event) h.window_event(WindowEvent::kMoved);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto& h = static_cast<GtkShell*>(self)->handlers_;
                     if (h.window_event) h.window_event(WindowEvent::kFocusLost);
                     return FALSE;
                   }),
                   this);
  build_tray();
  gtk_widget_show_all(GTK_WIDGET(window_));
  claim_schemes();
  if (setup_) setup_(*this);
#ifdef WXR_TEST_HOOKS
  start_test_hooks(*this);
#endif
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + config_.start_page).c_str());
}

int GtkShell::run(int argc, char** argv) {
  set_main_thread();
  exec_args_.assign(argv, argv + argc);
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!session_bus_available()) {
    std::fprintf(stderr, "wexmor: no session bus; running without the single-instance guard\n");
    flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  }
  app_ = gtk_application_new(config_.app_id.c_str(), flags);
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup_cb), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line_cb), this);
  g_signal_connect(app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (!s->handlers_.exit_requested || s->handlers_.exit_requested()) s->exit(0);
                   }),
                   this);
  auto on_signal = +[](gpointer self) -> gboolean {
    auto* s = static_cast<GtkShell*>(self);
    if (!s->handlers_.exit_requested || s->handlers_.exit_requested()) s->exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGTERM, on_signal, this);
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  return status != 0 ? status : exit_code_;
}

void GtkShell::exit(int code) {
  WXR_MAIN_THREAD();
  exit_code_ = code;
  g_application_quit(G_APPLICATION(app_));
}

std::string GtkShell::restart() {
  WXR_MAIN_THREAD();
  // The new image must find the name free, or it would forward to us and end.
  if (GDBusConnection* c = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", config_.app_id.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (r) g_variant_unref(r);
    if (e) {
      std::string msg = e->message;
      g_error_free(e);
      return msg;
    }
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  // Nothing this process opened may reach the new image: above all not the
  // profile lock, which it must take itself.
  long max_fd = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < max_fd && fd < 65536; ++fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
  std::vector<char*> argv;
  for (auto& a : exec_args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  return std::strerror(errno);
}

void GtkShell::clear_web_data(std::function<void(bool)> done) {
  WXR_MAIN_THREAD();
  WebKitWebsiteDataManager* dm =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
  auto* cb = new std::function<void(bool)>(std::move(done));
  webkit_website_data_manager_clear(
      dm, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* f = static_cast<std::function<void(bool)>*>(p);
        bool ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res,
                                                           nullptr);
        if (*f) (*f)(ok);
        delete f;
      },
      cb);
}

void GtkShell::show_window() {
  WXR_MAIN_THREAD();
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void GtkShell::hide_window() {
  WXR_MAIN_THREAD();
  gtk_widget_hide(GTK_WIDGET(window_));
}

Geometry GtkShell::geometry() {
  WXR_MAIN_THREAD();
  Geometry g;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
  bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
  wayland = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#endif
  if (!wayland) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    g.x = x * scale;
    g.y = y * scale;
  }
  int wd = 0, ht = 0;
  gtk_window_get_size(window_, &wd, &ht);
  g.width = wd * scale;
  g.height = ht * scale;
  GdkWindowState st = w ? gdk_window_get_state(w) : GdkWindowState(0);
  g.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
  g.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  g.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  return g;
}

void GtkShell::set_geometry(const Geometry& g) {
  WXR_MAIN_THREAD();
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  if (g.x && g.y) gtk_window_move(window_, *g.x / scale, *g.y / scale);
  if (g.width > 0 && g.height > 0) gtk_window_resize(window_, g.width / scale, g.height / scale);
  if (g.maximized)
    gtk_window_maximize(window_);
  else
    gtk_window_unmaximize(window_);
  if (g.minimized)
    gtk_window_iconify(window_);
  else
    gtk_window_deiconify(window_);
}

std::vector<Monitor> GtkShell::monitors() {
  WXR_MAIN_THREAD();
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.push_back({model ? model : "", r.x * scale, r.y * scale, r.width * scale,
                   r.height * scale, double(scale)});
  }
  return out;
}

std::string GtkShell::data_dir() const { return user_dir(g_get_user_data_dir(), config_.app_id); }

std::string GtkShell::cache_dir() const {
  return user_dir(g_get_user_cache_dir(), config_.app_id);
}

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
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((dir / file).c_str());
  if (!info) return;
  for (const char* type : {"x-scheme-handler/wexmor", "x-scheme-handler/wexmor-live"})
    g_app_info_set_as_default_for_type(G_APP_INFO(info), type, nullptr);
  g_object_unref(info);
}

}  // namespace wxr::platform
