// The baseline of the start-up benchmark (startup_webview.py): one bare WebKitGTK
// window that loads <folder>/index.html from a custom scheme, without any of the
// application's shell, and prints the page's DOMContentLoaded time as milliseconds
// since the epoch once the page has loaded, then exits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_root;

const char* type_of(const std::string& path) {
  auto ends = [&](const char* s) {
    std::size_t n = std::strlen(s);
    return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* data = nullptr;
  gsize len = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((g_root + path).c_str(), &data, &len, nullptr)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(data, gssize(len), g_free);
  webkit_uri_scheme_request_finish(req, in, gint64(len), type_of(path));
  g_object_unref(in);
}

void on_timing(GObject* src, GAsyncResult* res, gpointer) {
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
  std::printf("%.3f\n", v ? jsc_value_to_double(v) : -1.0);
  std::fflush(stdout);
  if (v) g_object_unref(v);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_webview <folder>\n");
    return 2;
  }
  g_root = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(ctx), "app");
  WebKitSettings* settings = webkit_settings_new();
  if (g_getenv("WXR_TEST_NO_GPU"))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1120, 740);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     const char* js =
                         "performance.timeOrigin + "
                         "performance.getEntriesByType('navigation')[0].domContentLoadedEventStart";
                     webkit_web_view_evaluate_javascript(v, js, -1, nullptr, nullptr, nullptr,
                                                         on_timing, nullptr);
                   }),
                   nullptr);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_main();
  return 0;
}
