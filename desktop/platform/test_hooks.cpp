// Test-only endpoint (built with WXR_TEST_HOOKS): a UNIX stream socket named by
// WXR_TEST_SOCKET that takes one JSON request per line and answers one JSON line:
//   {"op":"eval","js":BODY}            BODY is an async function body; its value as JSON
//   {"op":"snapshot","what":"page"|"window","path":P}   writes a PNG
//   {"op":"menu","id":ID}              activates a menu item ("quit", "edit.copy", "tray.show")
//   {"op":"preset","message":B,"confirm":B,"paths":[...]}   the next dialog's answer
//   {"op":"preset","password":true,"typed":T}   the next password dialog's text (null: cancel)
//   {"op":"tray"}                      the indicator's id and title
//   {"op":"window"}                    title, size, visibility, window count, X window id
//   {"op":"clipboard"}                 the clipboard's text
//   {"op":"dialogs"}                   the open dialogs: X window id, title, label and entry texts
//                                      (a hidden-text entry as one "*" per character)
//   {"op":"press","label":L}           clicks the dialog button with this label
// Answers: {"ok": value} or {"error": text}.
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/platform/gtk_shell.h"

namespace wxr::platform {
namespace {

// One client's connection, handed as user data from one asynchronous step to the next. It owns a
// reference on conn and on in, while out is borrowed from conn and must not be released. The next
// line is read only after an answer is written, so a connection has at most one request in
// progress.
struct Conn {
  GtkShell* shell;
  GSocketConnection* conn;
  GDataInputStream* in;
  GOutputStream* out;
};

void read_next(Conn* c);

// Writes the answer before asking for the next line, which keeps answers in request order. Each
// path through handle must end here exactly once: without it the client waits forever, and a
// second call would start a second read on the same stream. Newlines inside strings are escaped by
// dump, so an answer stays on one line.
void reply(Conn* c, const Json& answer) {
  std::string line = answer.dump() + "\n";
  g_output_stream_write_all(c->out, line.data(), line.size(), nullptr, nullptr, nullptr);
  read_next(c);
}

// Called only from the read callback, when no read or request still holds c. The shell is not
// owned and is left alone.
void finish_conn(Conn* c) {
  g_object_unref(c->in);
  g_object_unref(c->conn);
  delete c;
}

Json err(const std::string& text) { return {{"error", text}}; }

// Returns at once; the answer is sent from the callback when the script's promise settles. Until
// then no read is pending, so nothing can free c.
void do_eval(Conn* c, const std::string& js) {
  webkit_web_view_call_async_javascript_function(
      c->shell->view(), js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Conn*>(p);
        GError* e = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        // A script that throws or rejects gives a null value, and its message becomes the error
        // text.
        if (!v) {
          Json a = err(e ? e->message : "failed");
          if (e) g_error_free(e);
          reply(c, a);
          return;
        }
        // Undefined has no JSON form, so a body without a return statement answers {"ok": null}.
        Json out = nullptr;
        if (!jsc_value_is_undefined(v)) {
          char* text = jsc_value_to_json(v, 0);
          if (text) out = Json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(v);
        reply(c, {{"ok", out}});
      },
      c);
}

void snapshot_page(Conn* c, std::string path) {
  // The path must outlive this call, so it travels on the heap with the connection; the callback
  // deletes the pair once it has replied.
  auto* job = new std::pair<Conn*, std::string>(c, std::move(path));
  webkit_web_view_get_snapshot(
      c->shell->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* j = static_cast<std::pair<Conn*, std::string>*>(p);
        cairo_surface_t* s =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        // The null test comes first because a failed snapshot yields no surface; that and a failed
        // write give the same error.
        bool ok = s && cairo_surface_write_to_png(s, j->second.c_str()) == CAIRO_STATUS_SUCCESS;
        if (s) cairo_surface_destroy(s);
        reply(j->first, ok ? Json{{"ok", true}} : err("snapshot failed"));
        delete j;
      },
      job);
}

// The window as the X server shows it: a grab of its frame from the root window.
Json snapshot_window(GtkShell& s, const std::string& path) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s.window()));
  // A window that has not been realized has no GdkWindow, hence no position to grab.
  if (!w) return err("no window");
  GdkRectangle r;
  // The extents include the window manager's frame and are in root window coordinates, the same
  // ones the grab below takes. Another window lying on top would therefore appear in the picture.
  gdk_window_get_frame_extents(w, &r);
  GdkPixbuf* pb =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height);
  if (!pb) return err("grab failed");
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  if (!ok) return err("write failed");
  // The grabbed rectangle goes back to the test, which can then turn a pixel of the PNG into a
  // screen position by adding x and y.
  return {{"ok", {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}}};
}

Json window_info(GtkShell& s) {
  int w = 0, h = 0;
  gtk_window_get_size(s.window(), &w, &h);
  // This list belongs to the application and is not freed here, unlike the container and toplevel
  // lists below.
  GList* all = gtk_application_get_windows(s.app());
  // The X id is read only on an X11 display with a realized window, and is 0 otherwise. A view
  // that has loaded nothing reports an empty uri instead of passing a null pointer to the JSON
  // constructor.
  return {{"ok",
           {{"title", gtk_window_get_title(s.window())},
            {"width", w},
            {"height", h},
            {"visible", bool(gtk_widget_get_visible(GTK_WIDGET(s.window())))},
            {"windows", g_list_length(all)},
            {"xid", GDK_IS_X11_DISPLAY(gdk_display_get_default()) &&
                            gtk_widget_get_window(GTK_WIDGET(s.window()))
                        ? std::uint64_t(
                              gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(s.window()))))
                        : 0},
            {"uri", webkit_web_view_get_uri(s.view()) ? webkit_web_view_get_uri(s.view()) : ""}}}};
}

// Walks the widget tree depth first, so texts come out in the order of the containers' children.
// Labels are taken even when hidden, entries only when their own visible flag is set.
void collect_texts(GtkWidget* w, Json& out, Json& entries) {
  if (GTK_IS_LABEL(w)) out.push_back(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_ENTRY(w) && gtk_widget_get_visible(w)) {
    // A hidden-text entry reports its length in characters, not bytes: a typed "abc" becomes
    // "***".
    if (gtk_entry_get_visibility(GTK_ENTRY(w)))
      entries.push_back(gtk_entry_get_text(GTK_ENTRY(w)));
    else
      entries.push_back(std::string(gtk_entry_get_text_length(GTK_ENTRY(w)), '*'));
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next) collect_texts(GTK_WIDGET(k->data), out, entries);
    // Only the list is ours to free; the widgets stay with their container.
    g_list_free(kids);
  }
}

// Returns the first button, depth first, whose label matches exactly, or null. The label is
// compared as it was set, so a mnemonic underscore counts: "_Save" is not found by "Save".
GtkWidget* find_button(GtkWidget* w, const std::string& label) {
  if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
      label == gtk_button_get_label(GTK_BUTTON(w)))
    return w;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next) found = find_button(GTK_WIDGET(k->data), label);
    g_list_free(kids);
  }
  return found;
}

// The visible windows other than "main": dialogs.
std::vector<GtkWidget*> dialogs(GtkShell& s) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // The test is for GtkDialog, so a visible plain GtkWindow is not listed. The pointers carry no
    // reference and are good only until a dialog is destroyed.
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w)) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

Json dialog_info(GtkShell& s) {
  Json out = Json::array();
  for (GtkWidget* w : dialogs(s)) {
    Json texts = Json::array(), entries = Json::array();
    collect_texts(w, texts, entries);
    // Null before the dialog is realized, in which case its id is reported as 0.
    GdkWindow* g = gtk_widget_get_window(w);
    out.push_back(
        {{"xid", g ? std::uint64_t(gdk_x11_window_get_xid(g)) : 0},
         {"title", gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : ""},
         {"texts", texts},
         {"entries", entries}});
  }
  return {{"ok", out}};
}

// With several dialogs open, the first one holding a matching button gets the click.
Json press(GtkShell& s, const std::string& label) {
  for (GtkWidget* w : dialogs(s))
    if (GtkWidget* b = find_button(w, label)) {
      // The click handlers run inside this call and may destroy the dialog, so the loop returns at
      // once and does not touch the list again.
      gtk_button_clicked(GTK_BUTTON(b));
      return {{"ok", true}};
    }
  return err("no such button");
}

void handle(Conn* c, const std::string& line) {
  // Parsing without exceptions turns a malformed line into a value that is not an object; op is
  // then empty and the client gets "unknown op".
  Json q = Json::parse(line, nullptr, false);
  std::string op = q.is_object() ? q.value("op", "") : "";
  GtkShell& s = *c->shell;
  // This and the page snapshot pass c on and answer later; the other operations answer before
  // handle returns.
  if (op == "eval") return do_eval(c, q.value("js", ""));
  if (op == "snapshot" && q.value("what", "") == "page")
    return snapshot_page(c, q.value("path", ""));
  // Reached for a "what" other than "page", including a missing one, so the window grab is the
  // default.
  if (op == "snapshot") return reply(c, snapshot_window(s, q.value("path", "")));
  if (op == "menu")
    return reply(c, s.activate_menu(q.value("id", "")) ? Json{{"ok", true}} : err("no such item"));
  if (op == "preset") {
    GtkShell::Preset p{q.value("message", false), q.value("confirm", false),
                       q.value("paths", std::vector<std::string>{}), q.value("password", false),
                       std::nullopt};
    // A missing or null "typed" leaves the field unset, the cancel case, while an empty string is
    // set and stays distinct from it.
    if (q.contains("typed") && q["typed"].is_string()) p.typed = q["typed"].get<std::string>();
    s.preset_dialog(std::move(p));
    return reply(c, {{"ok", true}});
  }
  if (op == "tray") {
    AppIndicator* i = s.indicator();
    return reply(c, {{"ok",
                      {{"id", app_indicator_get_id(i)},
                       {"icon", app_indicator_get_icon(i) ? app_indicator_get_icon(i) : ""},
                       {"title", app_indicator_get_title(i) ? app_indicator_get_title(i) : ""}}}});
  }
  if (op == "window") return reply(c, window_info(s));
  if (op == "dialogs") return reply(c, dialog_info(s));
  if (op == "press") return reply(c, press(s, q.value("label", "")));
  if (op == "clipboard") {
    // Waiting for the clipboard's owner runs the main loop, so other callbacks may fire before
    // this returns. This connection has no read pending and cannot start another request
    // meanwhile. Without text the answer is null.
    char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    Json out = text ? Json(text) : Json();
    g_free(text);
    return reply(c, {{"ok", out}});
  }
  reply(c, err("unknown op"));
}

void read_next(Conn* c) {
  g_data_input_stream_read_line_async(
      c->in, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Conn*>(p);
        gsize len = 0;
        char* line =
            g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
        // End of stream and a read error both give null, and both end the connection.
        if (!line) return finish_conn(c);
        std::string l(line, len);
        g_free(line);
        handle(c, l);
      },
      c);
}

}  // namespace

void start_test_hooks(GtkShell& shell) {
  const char* path = g_getenv("WXR_TEST_SOCKET");
  if (!path) return;
  // A socket file left by an earlier run would make the bind below fail with the address in use.
  unlink(path);
  GSocketService* svc = g_socket_service_new();
  GSocketAddress* addr = g_unix_socket_address_new(path);
  GError* e = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(svc), addr, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &e)) {
    g_printerr("test hooks: %s\n", e->message);
    g_error_free(e);
    g_object_unref(addr);
    return;
  }
  g_object_unref(addr);
  chmod(path, 0600);  // only this user may drive the application
  g_signal_connect(
      svc, "incoming",
      G_CALLBACK(
          (+[](GSocketService*, GSocketConnection* conn, GObject*, gpointer self) -> gboolean {
            // The signal lends conn only for the handler's duration, so the connection takes its
            // own reference, released in finish_conn. The shell is held by plain pointer and must
            // outlive the service.
            auto* c = new Conn{static_cast<GtkShell*>(self),
                               G_SOCKET_CONNECTION(g_object_ref(conn)), nullptr, nullptr};
            c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
            c->out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
            read_next(c);
            return TRUE;
          })),
      &shell);
  g_socket_service_start(svc);
}

}  // namespace wxr::platform
