// Menus, tray icon, dialogs, notifications and the opener.
#include <gio/gdesktopappinfo.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <future>

#include "desktop/platform/gtk_shell.h"

namespace wxr::platform {
namespace {

struct ItemCtx {
  GtkShell* shell;
  std::string id;
};

void free_ctx(gpointer p, GClosure*) { delete static_cast<ItemCtx*>(p); }

struct SystemEntry {
  desktop::SystemItem item;
  const char* id;
  const char* label;
  const char* editing;  // WebKit editing command, or null
  guint key;
  GdkModifierType mods;
};

// Edit items run the page's own editing commands. The web view handles the keys of
// cut, copy, paste and select all itself, so those items only show their keys (a
// bound accelerator would take the key from the page); it has no keys for undo and
// redo, so those two are bound here. Either way a key acts once.
const SystemEntry kSystemItems[] = {
    {desktop::SystemItem::About, "system.about", "_About", nullptr, 0, GdkModifierType(0)},
    {desktop::SystemItem::Undo, "system.undo", "_Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z,
     GDK_CONTROL_MASK},
    {desktop::SystemItem::Redo, "system.redo", "_Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z,
     GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
    {desktop::SystemItem::Cut, "system.cut", "Cu_t", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x,
     GDK_CONTROL_MASK},
    {desktop::SystemItem::Copy, "system.copy", "_Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c,
     GDK_CONTROL_MASK},
    {desktop::SystemItem::Paste, "system.paste", "_Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v,
     GDK_CONTROL_MASK},
    {desktop::SystemItem::SelectAll, "system.select_all", "Select _All",
     WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a, GDK_CONTROL_MASK},
    {desktop::SystemItem::Minimize, "system.minimize", "Mi_nimize", nullptr, 0, GdkModifierType(0)},
    {desktop::SystemItem::CloseWindow, "system.close", "_Close Window", nullptr, GDK_KEY_w,
     GDK_CONTROL_MASK},
};

const SystemEntry* system_entry(desktop::SystemItem item) {
  for (const auto& e : kSystemItems)
    if (e.item == item) return &e;
  return nullptr;
}

void on_action(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<ItemCtx*>(p);
  c->shell->handler().on_menu_event(c->id);
}

void on_system(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<ItemCtx*>(p);
  GtkShell* s = c->shell;
  for (const auto& e : kSystemItems) {
    if (c->id != e.id) continue;
    if (e.editing) webkit_web_view_execute_editing_command(s->view(), e.editing);
    if (e.item == desktop::SystemItem::About)
      gtk_show_about_dialog(s->window(), "program-name", s->config().product.c_str(), nullptr);
    if (e.item == desktop::SystemItem::Minimize) gtk_window_iconify(s->window());
    if (e.item == desktop::SystemItem::CloseWindow) gtk_window_close(s->window());
  }
}

// "CmdOrCtrl+Q" -> Ctrl+Q; false for a text GTK cannot read.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  std::string gtk;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t plus = text.find('+', at);
    std::string part(text.substr(at, plus == std::string_view::npos ? text.npos : plus - at));
    at = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "CommandOrControl")
      gtk += "<Control>";
    else if (part == "Shift")
      gtk += "<Shift>";
    else if (part == "Alt")
      gtk += "<Alt>";
    else
      gtk += part.size() == 1 ? std::string(1, char(g_ascii_tolower(part[0]))) : part;
  }
  gtk_accelerator_parse(gtk.c_str(), &key, &mods);
  return key != 0;
}

bool local_paths_only(GSList* files, std::vector<std::string>& out) {
  for (GSList* l = files; l; l = l->next) {
    char* p = g_file_get_path(G_FILE(l->data));  // null for a non-local choice: dropped
    if (p) out.emplace_back(p);
    g_free(p);
  }
  return true;
}

}  // namespace

GtkWidget* GtkShell::menu_item(const desktop::MenuItem& item, GtkWidget* menu, GtkAccelGroup* accel,
                               std::string_view prefix) {
  GtkWidget* w = nullptr;
  std::string id;
  auto bound = [](desktop::SystemItem i) {
    return i == desktop::SystemItem::Undo || i == desktop::SystemItem::Redo;
  };
  if (item.kind == desktop::MenuItem::Kind::Separator) {
    w = gtk_separator_menu_item_new();
  } else if (item.kind == desktop::MenuItem::Kind::System) {
    const SystemEntry* e = system_entry(item.system);
    if (!e) return nullptr;
    id = e->id;
    w = gtk_menu_item_new_with_mnemonic(e->label);
    g_signal_connect_data(w, "activate", G_CALLBACK(on_system), new ItemCtx{this, id}, free_ctx,
                          GConnectFlags(0));
    if (e->key && accel && bound(item.system))
      gtk_widget_add_accelerator(w, "activate", accel, e->key, e->mods, GTK_ACCEL_VISIBLE);
    else if (e->key)
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), e->key, e->mods);
  } else {
    id = item.id;
    w = gtk_menu_item_new_with_label(item.text.c_str());
    g_signal_connect_data(w, "activate", G_CALLBACK(on_action), new ItemCtx{this, id}, free_ctx,
                          GConnectFlags(0));
    guint key = 0;
    GdkModifierType mods{};
    if (!item.accelerator.empty()) {
      if (!parse_accelerator(item.accelerator, key, mods)) return nullptr;
      // Only the application menu binds the key: one item, one action per press.
      if (accel) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  if (!id.empty()) menu_items_[std::string(prefix) + id] = w;
  return w;
}

std::expected<void, std::string> GtkShell::set_app_menu(const desktop::Menu& menu) {
  WXR_MAIN_THREAD();
  if (!window_) return std::unexpected("Wexmor failed to start: no main window for the menu");
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel);
  g_object_unref(accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* m = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), m);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    for (const auto& item : sub.items)
      if (!menu_item(item, m, accel, ""))
        return std::unexpected("Wexmor failed to start: menu item " + item.id);
  }
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  return {};
}

std::expected<void, std::string> GtkShell::create_tray(const desktop::Tray& tray) {
  WXR_MAIN_THREAD();
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray.items)
    if (!menu_item(item, menu, nullptr, "tray."))
      return std::unexpected("Wexmor failed to start: tray item " + item.id);
  gtk_widget_show_all(menu);
  // The indicator takes an icon by theme name or file path: the configured picture
  // is written to the user's runtime folder, outside the asset scope.
  std::string icon = "mail-message-new", icon_dir;
  const auto& c = config_;
  if (tray.default_icon && c.icon_width &&
      c.icon_rgba.size() == 4ull * c.icon_width * c.icon_height) {
    icon_dir = (std::filesystem::path(g_get_user_runtime_dir()) / c.app_id).string();
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(c.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(c.icon_width),
                                 int(c.icon_height), int(4 * c.icon_width), nullptr, nullptr);
    std::string file = icon_dir + "/" + c.app_id + "-tray.png";
    if (gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr)) icon = file;
    gtk_window_set_icon(window_, pb);
    g_object_unref(pb);
  }
  indicator_ =
      app_indicator_new(tray.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  if (!indicator_) return std::unexpected("Wexmor failed to start: no tray icon");
  app_indicator_set_title(indicator_, tray.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

bool GtkShell::activate_menu(std::string_view id) {
  WXR_MAIN_THREAD();
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

bool GtkShell::notify(std::string_view title, std::string_view body) {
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
  return true;
}

// The launcher-entry signal docks and task bars listen for: the entry is named by the
// application's desktop file, the count shown only while "count-visible" is true.
std::optional<std::string> GtkShell::set_badge_count(std::optional<std::int64_t> count) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    std::string text = e ? e->message : "no session bus";
    if (e) g_error_free(e);
    return text;
  }
  const std::string uri = "application://" + config_.app_id + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  const gboolean sent = g_dbus_connection_emit_signal(
      bus, nullptr, "/com/canonical/unity/launcherentry/wexmor", "com.canonical.Unity.LauncherEntry",
      "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), &e);
  std::optional<std::string> error;
  if (!sent) error = e ? e->message : "the badge could not be sent";
  if (e) g_error_free(e);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return error;
}

namespace {

std::optional<std::string> launch_default(const char* uri) {
  GError* e = nullptr;
  GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
  gboolean ok = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(ctx), &e);
  g_object_unref(ctx);
  if (ok) return std::nullopt;
  std::string msg = e ? e->message : "cannot open";
  if (e) g_error_free(e);
  return msg;
}

std::string file_uri(const std::filesystem::path& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  g_object_unref(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

std::optional<std::string> take_error(GError* e, const char* fallback) {
  std::string msg = e ? e->message : fallback;
  if (e) g_error_free(e);
  return msg;
}

}  // namespace

std::optional<std::string> GtkShell::open_path(const std::filesystem::path& path) {
  WXR_MAIN_THREAD();
  // The file goes to the default application as a URI argument; no shell is involved.
  return launch_default(file_uri(path).c_str());
}

std::optional<std::string> GtkShell::open_url(std::string_view url) {
  WXR_MAIN_THREAD();
  return launch_default(std::string(url).c_str());
}

std::optional<std::string> GtkShell::reveal_item(const std::filesystem::path& path) {
  if (std::this_thread::get_id() == main_thread_id()) return "not on the main thread";
  // The desktop's file manager interface: it opens the folder with the item selected.
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return take_error(e, "no session bus");
  const std::string uri = file_uri(path);
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  g_object_unref(bus);
  if (!reply) {
    if (e) g_dbus_error_strip_remote_error(e);
    return take_error(e, "the file manager did not answer");
  }
  g_variant_unref(reply);
  return std::nullopt;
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
    if (!presets_.empty() && !presets_.front().message && !presets_.front().password) {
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
    // Files from chats go to Downloads unless the user picks another folder.
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, downloads);
    }
  }
  if (!d.filter_name.empty()) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, d.filter_name.c_str());
    for (const auto& ext : d.extensions) {
      // Matching ignores letter case, as users name files both ways.
      std::string pat = "*.";
      for (char c : ext)
        pat += g_ascii_isalpha(c)
                   ? std::string{'[', char(g_ascii_tolower(c)), char(g_ascii_toupper(c)), ']'}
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
      cb,
      +[](gpointer p, GClosure*) {
        auto* f = static_cast<std::function<void(std::vector<std::string>)>*>(p);
        if (*f) (*f)({});  // destroyed without a response: cancelled
        delete f;
      },
      GConnectFlags(0));
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  gtk_widget_show(dlg);
}

void GtkShell::show_message_dialog(const desktop::MessageDialog& d,
                                   std::function<void(bool)> done) {
  WXR_MAIN_THREAD();
  {
    std::lock_guard lock(presets_mu_);
    if (!presets_.empty() && presets_.front().message && !presets_.front().password) {
      bool answer = presets_.front().confirm;
      presets_.erase(presets_.begin());
      done(answer);
      return;
    }
  }
  GtkWidget* dlg =
      gtk_message_dialog_new(window_, GTK_DIALOG_MODAL,
                             d.level == desktop::MessageDialog::Level::Warning ? GTK_MESSAGE_WARNING
                             : d.level == desktop::MessageDialog::Level::Error ? GTK_MESSAGE_ERROR
                                                                               : GTK_MESSAGE_INFO,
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
      cb,
      +[](gpointer p, GClosure*) {
        auto* f = static_cast<std::function<void(bool)>*>(p);
        if (*f) (*f)(false);
        delete f;
      },
      GConnectFlags(0));
  gtk_widget_show(dlg);
}

std::vector<std::string> GtkShell::file_dialog(const FileDialog& d) {
  return on_main_and_wait<std::vector<std::string>>(
      *this, [this, d](auto done) { show_file_dialog(d, std::move(done)); });
}

std::vector<std::filesystem::path> GtkShell::pick_files() {
  auto paths = file_dialog({FileDialog::Kind::kOpenMany, "", {}, ""});
  return {paths.begin(), paths.end()};
}

std::optional<std::filesystem::path> GtkShell::pick_image() {
  auto paths = file_dialog({FileDialog::Kind::kOpenOne, "Image", {"png", "jpg", "jpeg"}, ""});
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

std::optional<std::filesystem::path> GtkShell::save_path(std::string_view suggested_name) {
  auto paths = file_dialog({FileDialog::Kind::kSave, "", {}, std::string(suggested_name)});
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

bool GtkShell::message_dialog(const desktop::MessageDialog& d) {
  return on_main_and_wait<bool>(*this,
                                [this, d](auto done) { show_message_dialog(d, std::move(done)); });
}

void GtkShell::show_password_dialog(const std::string& title, const std::string& reason,
                                    std::function<void(std::optional<std::string>)> done) {
  WXR_MAIN_THREAD();
  {
    std::lock_guard lock(presets_mu_);
    if (!presets_.empty() && presets_.front().password) {
      auto answer = std::move(presets_.front().typed);
      presets_.erase(presets_.begin());
      done(std::move(answer));
      return;
    }
  }
  GtkWidget* dlg = gtk_dialog_new_with_buttons(
      title.c_str(), window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      "Cancel", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
  gtk_window_set_resizable(GTK_WINDOW(dlg), FALSE);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dlg));
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_box_set_spacing(GTK_BOX(area), 12);
  GtkWidget* label = gtk_label_new(reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Password");
  gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
  gtk_widget_show_all(area);
  gtk_widget_grab_focus(entry);
  struct Pending {
    std::function<void(std::optional<std::string>)> done;
    GtkEntry* entry;
  };
  auto* pending = new Pending{std::move(done), GTK_ENTRY(entry)};
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint resp, gpointer p) {
        auto* s = static_cast<Pending*>(p);
        std::optional<std::string> typed;
        if (resp == GTK_RESPONSE_ACCEPT) typed = gtk_entry_get_text(s->entry);
        // The entry's buffer zeroes the text it deletes.
        gtk_entry_buffer_delete_text(gtk_entry_get_buffer(s->entry), 0, -1);
        auto cb = std::move(s->done);
        s->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (cb) cb(std::move(typed));
      }),
      pending,
      +[](gpointer p, GClosure*) {
        auto* s = static_cast<Pending*>(p);
        if (s->done) s->done(std::nullopt);  // destroyed without a response: cancelled
        delete s;
      },
      GConnectFlags(0));
  gtk_widget_show(dlg);
}

std::optional<std::string> GtkShell::password_dialog(std::string_view title,
                                                     std::string_view reason) {
  return on_main_and_wait<std::optional<std::string>>(
      *this, [this, t = std::string(title), r = std::string(reason)](auto done) {
        show_password_dialog(t, r, std::move(done));
      });
}

}  // namespace wxr::platform
