/*
 * Decides which commands the page may call, from tables fixed at compile time. Each component has
 * a table of commands marked granted or refused; resolve_grants flattens the granted ones into one
 * list, which authority() builds on first use. check_access looks first among the application's
 * own commands, then splits a component name and searches that list. A name found in neither is
 * refused, so forgetting a row closes a command and never opens it. Grants hold pointers and spans
 * into the static tables here, not copies.
 */
#include "desktop/config/acl.h"

#include <algorithm>
#include <array>
#include <vector>

#include "desktop/command_table.h"
#include "desktop/config/wildcard.h"

namespace wxr::config {
namespace {

// Ties the open_url row to its record in kScopes; scope_of joins the two by this number.
constexpr std::uint32_t kOpenUrlScope = 1;

// Passes the access check but is not marked as built here, so the page learns that the command is
// unavailable, not that it is forbidden.
constexpr ComponentCommand granted(std::string_view name) { return {name, true, false, {}}; }
// The trailing underscore matters: GCC and Clang predefine `linux` as a macro in their GNU modes
// on Linux.
constexpr ComponentCommand linux_(std::string_view name) { return {name, true, true, {}}; }
// Has the same effect at run time as leaving the row out, since resolve_grants skips it. The row
// still shows up in authority().components as a known command.
constexpr ComponentCommand refused(std::string_view name) { return {name, false, false, {}}; }

// Names are unique only within a component: "register_listener" is also in kNotification, so a
// search has to compare the component too.
constexpr ComponentCommand kApp[] = {
    linux_("bundle_type"),
    linux_("identifier"),
    linux_("name"),
    linux_("version"),
    linux_("shell_version"),
    linux_("supports_multiple_windows"),
    granted("register_listener"),
    granted("remove_listener"),
    refused("app_hide"),
    refused("app_show"),
    refused("default_window_icon"),
    refused("fetch_data_store_identifiers"),
    refused("remove_data_store"),
    refused("set_app_theme"),
    refused("set_dock_visibility"),
};

// The page may listen here, but emitting has no handler on this platform and is answered as
// unavailable.
constexpr ComponentCommand kEvent[] = {
    granted("emit"),
    granted("emit_to"),
    linux_("listen"),
    linux_("unlisten"),
};

constexpr ComponentCommand kImage[] = {
    granted("new"), granted("from_bytes"), granted("from_path"), granted("rgba"), granted("size"),
};

// The whole group is granted and none of it is built, so "plugin:menu|popup" gets the unavailable
// message and not the ACL refusal.
constexpr ComponentCommand kMenu[] = {
    granted("new"),
    granted("create_default"),
    granted("append"),
    granted("prepend"),
    granted("insert"),
    granted("remove"),
    granted("remove_at"),
    granted("items"),
    granted("get"),
    granted("text"),
    granted("set_text"),
    granted("is_enabled"),
    granted("set_enabled"),
    granted("is_checked"),
    granted("set_checked"),
    granted("set_accelerator"),
    granted("set_icon"),
    granted("popup"),
    granted("set_as_app_menu"),
    granted("set_as_window_menu"),
    granted("set_as_windows_menu_for_nsapp"),
    granted("set_as_help_menu_for_nsapp"),
};

constexpr ComponentCommand kPath[] = {
    granted("resolve_directory"), granted("resolve"), granted("normalize"), granted("join"),
    granted("dirname"),           granted("extname"), granted("basename"),  granted("is_absolute"),
};

constexpr ComponentCommand kResources[] = {granted("close")};

constexpr ComponentCommand kTray[] = {
    granted("new"),
    granted("get_by_id"),
    granted("remove_by_id"),
    granted("set_icon"),
    granted("set_icon_as_template"),
    granted("set_icon_with_as_template"),
    granted("set_menu"),
    granted("set_show_menu_on_left_click"),
    granted("set_title"),
    granted("set_tooltip"),
    granted("set_visible"),
    granted("set_temp_dir_path"),
};

// Reading the web view's place and size is granted; creating, closing, moving or clearing it is
// refused.
constexpr ComponentCommand kWebview[] = {
    granted("get_all_webviews"),
    granted("webview_position"),
    granted("webview_size"),
    granted("internal_toggle_devtools"),
    refused("create_webview"),
    refused("create_webview_window"),
    refused("webview_close"),
    refused("webview_hide"),
    refused("webview_show"),
    refused("set_webview_focus"),
    refused("set_webview_position"),
    refused("set_webview_size"),
    refused("set_webview_zoom"),
    refused("set_webview_background_color"),
    refused("set_webview_auto_resize"),
    refused("reparent"),
    refused("print"),
    refused("clear_all_browsing_data"),
};

// Turning a refused row into linux_ is not enough to make it work: it also needs a handler in
// kBuilt in components.cpp, or the page merely gets the unavailable message in place of the
// refusal.
constexpr ComponentCommand kWindow[] = {
    // What the page may read of its window, and the badge.
    linux_("get_all_windows"),
    linux_("scale_factor"),
    linux_("inner_position"),
    linux_("outer_position"),
    linux_("inner_size"),
    linux_("outer_size"),
    linux_("is_fullscreen"),
    linux_("is_minimized"),
    linux_("is_maximized"),
    linux_("is_focused"),
    linux_("is_decorated"),
    linux_("is_resizable"),
    linux_("is_maximizable"),
    linux_("is_minimizable"),
    linux_("is_closable"),
    linux_("is_visible"),
    linux_("is_enabled"),
    linux_("is_always_on_top"),
    linux_("title"),
    linux_("theme"),
    linux_("current_monitor"),
    linux_("primary_monitor"),
    linux_("available_monitors"),
    linux_("monitor_from_point"),
    linux_("cursor_position"),
    granted("activity_name"),
    granted("scene_identifier"),
    granted("internal_toggle_maximize"),
    linux_("set_badge_count"),
    // What it may not do to it.
    refused("create"),
    refused("close"),
    refused("destroy"),
    refused("show"),
    refused("hide"),
    refused("center"),
    refused("minimize"),
    refused("unminimize"),
    refused("maximize"),
    refused("unmaximize"),
    refused("toggle_maximize"),
    refused("set_focus"),
    refused("request_user_attention"),
    refused("set_position"),
    refused("set_size"),
    refused("set_min_size"),
    refused("set_max_size"),
    refused("set_size_constraints"),
    refused("set_title"),
    refused("set_icon"),
    refused("set_theme"),
    refused("set_decorations"),
    refused("set_shadow"),
    refused("set_effects"),
    refused("set_background_color"),
    refused("set_fullscreen"),
    refused("set_simple_fullscreen"),
    refused("set_always_on_top"),
    refused("set_always_on_bottom"),
    refused("set_visible_on_all_workspaces"),
    refused("set_skip_taskbar"),
    refused("set_content_protected"),
    refused("set_cursor_grab"),
    refused("set_cursor_icon"),
    refused("set_cursor_position"),
    refused("set_cursor_visible"),
    refused("set_ignore_cursor_events"),
    refused("set_badge_label"),
    refused("set_overlay_icon"),
    refused("set_progress_bar"),
    refused("set_title_bar_style"),
    refused("set_focusable"),
    refused("set_enabled"),
    refused("set_closable"),
    refused("set_maximizable"),
    refused("set_minimizable"),
    refused("set_resizable"),
    refused("start_dragging"),
    refused("start_resize_dragging"),
};

// The page may read the link that arrived but may not change or query which links are registered.
constexpr ComponentCommand kDeepLink[] = {
    linux_("get_current"),
    refused("register"),
    refused("unregister"),
    refused("is_registered"),
};

constexpr ComponentCommand kDialog[] = {linux_("open"), linux_("save"), refused("message")};

constexpr ComponentCommand kNotification[] = {
    linux_("is_permission_granted"),
    linux_("check_permissions"),
    linux_("request_permission"),
    linux_("permission_state"),
    linux_("notify"),
    granted("show"),
    granted("batch"),
    granted("cancel"),
    granted("get_pending"),
    granted("get_active"),
    granted("remove_active"),
    granted("register_action_types"),
    granted("register_listener"),
    granted("create_channel"),
    granted("delete_channel"),
    granted("list_channels"),
};

// open_url is written out in full because linux_ leaves the scope empty, and this row has to carry
// one.
constexpr ComponentCommand kOpener[] = {
    {"open_url", true, true, kOpenUrlScope},
    linux_("open_path"),
    linux_("reveal_item_in_dir"),
};

// The names are what the page writes between "plugin:" and "|", so changing one breaks its
// callers. The order here is also the order of the resolved grants.
constexpr Component kComponents[] = {
    {"app", kApp},       {"event", kEvent},
    {"image", kImage},   {"menu", kMenu},
    {"path", kPath},     {"resources", kResources},
    {"tray", kTray},     {"webview", kWebview},
    {"window", kWindow}, {"deep-link", kDeepLink},
    {"dialog", kDialog}, {"notification", kNotification},
    {"opener", kOpener},
};

// Needs static storage, since each grant keeps a span of it.
constexpr std::string_view kMainWindow[] = {"main"};

// Schemes are allowed by listing them: a "file:" URL fits none of these patterns.
constexpr std::string_view kOpenUrlAllow[] = {
    "x-apple.systempreferences:*", "ms-settings:*", "https://*", "http://*", "mailto:*", "tel:*",
};
constexpr ScopeRecord kScopes[] = {{kOpenUrlScope, kOpenUrlAllow, {}}};

// The application's own commands: the rows of the shell's command table whose grant
// is `app` (every row today).
#define WXR_APP_COMMAND_NAME(name, part, grant) #name,
// A row added to the shell's command table becomes callable by the page at once, without an edit
// here.
constexpr std::string_view kAppCommands[] = {WXR_SHELL_COMMANDS(WXR_APP_COMMAND_NAME)};
#undef WXR_APP_COMMAND_NAME
// A row with another grant needs its own rule here before it can be added.
#define WXR_ONLY_APP_GRANTS(name, part, grant) \
  static_assert(std::string_view(#grant) == "app", #name ": grant unknown to the access check");
// kAppCommands ignores the grant column, so a row with another grant would be allowed like the
// rest. This stops the build instead.
WXR_SHELL_COMMANDS(WXR_ONLY_APP_GRANTS)
#undef WXR_ONLY_APP_GRANTS

std::vector<Grant> resolve_grants() {
  std::vector<Grant> grants;
  for (const auto& component : kComponents) {
    // Both loops must go by reference: the grant stores the address of `command`, which has to be
    // the static row and not a loop copy.
    for (const auto& command : component.commands) {
      if (command.granted) {
        // For open_url this yields component "opener", a pointer to its row, window "main", no web
        // views, local pages only, and scope 1.
        grants.push_back({component.name, &command, kMainWindow, {}, true, command.scope});
      }
    }
  }
  return grants;
}

// Compares byte for byte, case included. The result points into `grants` and lives as long as that
// storage.
const Grant* find_grant(std::span<const Grant> grants, std::string_view component,
                        std::string_view command) {
  auto it = std::find_if(grants.begin(), grants.end(), [&](const Grant& g) {
    return g.component == component && g.command->name == command;
  });
  return it == grants.end() ? nullptr : &*it;
}

// One matching pattern is enough; an empty pattern list matches no window.
bool window_matches(const Grant& grant, std::string_view window) {
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](std::string_view p) { return wildcard_match(p, window); });
}

// Unknown and refused commands get the same text, so the page cannot tell them apart.
std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

const Authority& authority() {
  // Must stay above `a`, which keeps a span of it. As function-local statics both are built once,
  // on first use, even when threads race for them.
  static const std::vector<Grant> grants = resolve_grants();
  static const Authority a{kComponents, grants, kScopes, {}, false};
  return a;
}

std::span<const std::string_view> app_commands() { return kAppCommands; }

std::expected<Allowed, std::string> check_access(std::string_view command, const Caller& caller) {
  // The application's own commands pass before the caller is looked at, so neither window nor
  // origin counts for them.
  if (std::find(std::begin(kAppCommands), std::end(kAppCommands), command) !=
      std::end(kAppCommands)) {
    return Allowed{};
  }
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::unexpected(refusal(command));
  auto rest = command.substr(kPrefix.size());
  // Splits at the first bar: "plugin:window|title" leaves "window|title", the bar is at 6, and the
  // parts are "window" and "title". A second bar stays in the command name, which then matches no
  // row.
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::unexpected(refusal(command));
  const Grant* grant = find_grant(authority().grants, rest.substr(0, bar), rest.substr(bar + 1));
  // The null test has to come first, as the other two read the grant.
  if (!grant || (grant->local_only && !caller.local) || !window_matches(*grant, caller.window)) {
    return std::unexpected(refusal(command));
  }
  return Allowed{grant};
}

// nullptr stands both for a grant without a scope and for a scope number that has no record.
const ScopeRecord* scope_of(const Grant& grant) {
  if (!grant.scope) return nullptr;
  for (const auto& s : kScopes) {
    if (s.id == *grant.scope) return &s;
  }
  return nullptr;
}

// Takes the full name as the page sent it, giving for example "not available on this platform:
// plugin:menu|new".
std::string unavailable_message(std::string_view command) {
  return "not available on this platform: " + std::string(command);
}

}  // namespace wxr::config
