// Menus, tray icon, dialogs, notifications and the opener.
#include <gio/gdesktopappinfo.h>
#include <libnotify/notify.h>

#include <future>

#include "platform/gtk_shell.h"

namespace wxr::platform {
namespace {

struct ItemCtx {
  GtkShell* shell;
  std::string id;
};

void free_ctx(gpointer p, GClosure*) { delete static_cast<ItemCtx*>(p); }

// Edit items run the page's own editing commands. They carry accelerator labels
// only: the web view already handles those keys, and a bound accelerator would
// make a key act twice.
const struct {
  const char* id;
  const char* label;
  const char* command;
  guint key;
  GdkModifierType mods;
} kEditItems[] = {
    {"edit.undo", "_Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z, GDK_CONTROL_MASK},
    {"edit.redo", "_Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z,
     GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
    {nullptr, nullptr, nullptr, 0, GdkModifierType(0)},
    {"edit.cut", "Cu_t", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x, GDK_CONTROL_MASK},
    {"edit.copy", "_Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c, GDK_CONTROL_MASK},
    {"edit.paste", "_Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v, GDK_CONTROL_MASK},
    {"edit.select_all", "Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a,
     GDK_CONTROL_MASK},
};

GtkWidget* add_item(GtkShell* shell, std::map<std::string, GtkWidget*, std::less<>>& items,
                    GtkWidget* menu, const std::string& id, const char* label,
                    void (*on_activate)(GtkMenuItem*, gpointer)) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemCtx{shell, id},
                        free_ctx, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  items[id] = item;
  return item;
}

void to_handler(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<ItemCtx*>(p);
  // The tray's items report the same identifiers as the window menu's.
  std::string_view id = c->id;
  if (id.starts_with("tray.")) id.remove_prefix(5);
  if (c->shell->handlers().menu_event) c->shell->handlers().menu_event(id);
}

GtkWidget* submenu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

bool local_paths_only(GSList* files, std::vector<std::string>& out) {
  for (GSList* l = files; l; l = l->next) {
    char* p = g_file_get_path(G_FILE(l->data));  // null for a non-local choice: dropped
    if (p) out.emplace_back(p);
    g_free(p);
  }
  return true;
}

// Runs `body` on the main thread and waits for the value it hands to its callback.
template <class T, class Body>
T on_main_and_wait(GtkShell& shell, Body body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  shell.post([promise, body]() mutable { body([promise](T v) { promise->set_value(std::move(v)); }); });
  return fut.get();
}

}  // namespace

void GtkShell::build_menus(GtkWidget* box) {
  WXR_MAIN_THREAD();
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel);
  GtkWidget* bar = gtk_menu_bar_new();

  GtkWidget* app_menu = submenu(bar, config_.product.c_str());
  add_item(this, menu_items_, app_menu, "about", "_About", +[](GtkMenuItem*, gpointer p) {
    auto* s = static_cast<ItemCtx*>(p)->shell;
    gtk_show_about_dialog(s->window(), "program-name", s->config().product.c_str(), nullptr);
  });
  separator(app_menu);
  add_item(this, menu_items_, app_menu, "hide", "_Hide", +[](GtkMenuItem*, gpointer p) {
    static_cast<ItemCtx*>(p)->shell->hide_window();
  });
  separator(app_menu);
  GtkWidget* quit = add_item(this, menu_items_, app_menu, "quit",
                             ("_Quit " + config_.product).c_str(), to_handler);
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);

  GtkWidget* edit = submenu(bar, "_Edit");
  for (const auto& e : kEditItems) {
    if (!e.id) {
      separator(edit);
      continue;
    }
    GtkWidget* item = add_item(this, menu_items_, edit, e.id, e.label, +[](GtkMenuItem*, gpointer p) {
      auto* c = static_cast<ItemCtx*>(p);
      for (const auto& k : kEditItems)
        if (k.id && c->id == k.id) webkit_web_view_execute_editing_command(c->shell->view(), k.command);
    });
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), e.key, e.mods);
  }

  GtkWidget* win = submenu(bar, "_Window");
  add_item(this, menu_items_, win, "minimize", "Mi_nimize", +[](GtkMenuItem*, gpointer p) {
    gtk_window_iconify(static_cast<ItemCtx*>(p)->shell->window());
  });
  add_item(this, menu_items_, win, "close", "_Close Window", +[](GtkMenuItem*, gpointer p) {
    gtk_window_close(static_cast<ItemCtx*>(p)->shell->window());
  });
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  g_object_unref(accel);
}

void GtkShell::build_tray() {
  WXR_MAIN_THREAD();
  GtkWidget* menu = gtk_menu_new();
  add_item(this, menu_items_, menu, "tray.show", ("Show " + config_.product).c_str(), to_handler);
  add_item(this, menu_items_, menu, "tray.quit", ("Quit " + config_.product).c_str(), to_handler);
  gtk_widget_show_all(menu);
  indicator_ = app_indicator_new("main", "mail-message-new", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  app_indicator_set_title(indicator_, config_.product.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

bool GtkShell::activate_menu(std::string_view id) {
  WXR_MAIN_THREAD();
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

void GtkShell::notify(std::string_view title, std::string_view body) {
  std::string t(title);
  gchar* escaped = g_markup_escape_text(body.data(), gssize(body.size()));
  std::string b = escaped;
  g_free(escaped);
  // The notification call waits on the bus; keep it off the main thread.
  std::string app = config_.product;
  std::thread([t, b, app] {
    static std::once_flag once;
    std::call_once(once, [&] { notify_init(app.c_str()); });
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    notify_notification_show(n, nullptr);  // a failure is ignored
    g_object_unref(n);
  }).detach();
}

std::string GtkShell::open_path(std::string_view path) {
  WXR_MAIN_THREAD();
  // The file goes to the default application as a URI argument; no shell is involved.
  GFile* f = g_file_new_for_path(std::string(path).c_str());
  char* uri = g_file_get_uri(f);
  g_object_unref(f);
  GError* e = nullptr;
  GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
  gboolean ok = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(ctx), &e);
  g_object_unref(ctx);
  g_free(uri);
  if (ok) return "";
  std::string msg = e ? e->message : "cannot open";
  if (e) g_error_free(e);
  return msg;
}

void GtkShell::preset_dialog(Preset p) {
  std::lock_guard lock(presets_mu_);
  presets_.push_back(std::move(p));
}

void GtkShell::show_file_dialog(const FileDialog& d,
                                std::function<void(std::vector<std::string>)> done) {
  WXR_MAIN_THREAD();
  {
    std::lock_guard lock(presets_mu_);
    if (!presets_.empty() && !presets_.front().message) {
      auto p = std::move(presets_.front());
      presets_.erase(presets_.begin());
      done(std::move(p.paths));
      return;
    }
  }
  bool save = d.kind == FileDialog::Kind::kSave;
  GtkWidget* dlg = gtk_file_chooser_dialog_new(
      nullptr, window_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, d.kind == FileDialog::Kind::kOpenMany);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, d.suggested_name.c_str());
  }
  if (!d.filter_name.empty()) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, d.filter_name.c_str());
    for (const auto& ext : d.extensions) {
      // Matching ignores letter case, as users name files both ways.
      std::string pat = "*.";
      for (char c : ext)
        pat += g_ascii_isalpha(c) ? std::string{'[', char(g_ascii_tolower(c)),
                                                char(g_ascii_toupper(c)), ']'}
                                  : std::string(1, c);
      gtk_file_filter_add_pattern(f, pat.c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);
  }
  auto* cb = new std::function<void(std::vector<std::string>)>(std::move(done));
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint resp, gpointer p) {
        auto* f = static_cast<std::function<void(std::vector<std::string>)>*>(p);
        std::vector<std::string> paths;
        if (resp == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
          local_paths_only(files, paths);
          g_slist_free_full(files, g_object_unref);
        }
        auto cb = std::move(*f);
        *f = nullptr;  // answered once; the closure's destroy frees it
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (cb) cb(std::move(paths));
      }),
      cb, +[](gpointer p, GClosure*) {
        auto* f = static_cast<std::function<void(std::vector<std::string>)>*>(p);
        if (*f) (*f)({});  // destroyed without a response: cancelled
        delete f;
      },
      GConnectFlags(0));
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  gtk_widget_show(dlg);
}

void GtkShell::show_message_dialog(const MessageDialog& d, std::function<void(bool)> done) {
  WXR_MAIN_THREAD();
  {
    std::lock_guard lock(presets_mu_);
    if (!presets_.empty() && presets_.front().message) {
      bool answer = presets_.front().confirm;
      presets_.erase(presets_.begin());
      done(answer);
      return;
    }
  }
  GtkWidget* dlg = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL,
                                          d.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_NONE, "%s", d.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint resp, gpointer p) {
        auto* f = static_cast<std::function<void(bool)>*>(p);
        auto cb = std::move(*f);
        *f = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (cb) cb(resp == GTK_RESPONSE_ACCEPT);
      }),
      cb, +[](gpointer p, GClosure*) {
        auto* f = static_cast<std::function<void(bool)>*>(p);
        if (*f) (*f)(false);
        delete f;
      },
      GConnectFlags(0));
  gtk_widget_show(dlg);
}

std::vector<std::string> GtkShell::file_dialog(const FileDialog& d) {
  return on_main_and_wait<std::vector<std::string>>(*this, [this, d](auto done) {
    show_file_dialog(d, std::move(done));
  });
}

bool GtkShell::message_dialog(const MessageDialog& d) {
  return on_main_and_wait<bool>(*this, [this, d](auto done) {
    show_message_dialog(d, std::move(done));
  });
}

}  // namespace wxr::platform
