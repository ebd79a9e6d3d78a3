/*
 * Answers the page's component commands. invoke_component asks the access check first, then finds
 * the handler in the kBuilt table by component and command, and runs it on a Call that bundles the
 * shell's parts, the invocation and its arguments. Handlers that take arguments read them first,
 * then test refused() before using the values, and answer through the resolver. The file dialogs
 * and the file manager instead answer from a detached thread. The listener table and the current
 * links are shared with the rest of the shell, so they are touched only under their mutexes.
 */
#include "desktop/components.h"

#include <array>
#include <atomic>
#include <utility>

#include <thread>

#include "desktop/command_args.h"
#include "desktop/config/acl.h"
#include "desktop/config/identity.h"
#include "desktop/config/opener.h"
#include "desktop/pathguard.h"

namespace wxr::desktop {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One component command being answered.
struct Call {
  // Members are initialized in declaration order, and args is built from inv and parts, so both
  // must stay declared before it.
  ComponentParts parts;
  Invocation inv;
  dispatch::Args args;

  Call(ComponentParts p, Invocation i)
      : parts(std::move(p)), inv(std::move(i)), args(inv.name, inv.body, parts.files.platform) {}

  Platform& platform() { return parts.files.platform; }
  // Answering does not end the handler. Callers write `return c.fail(...)` so that no second
  // answer follows.
  void fail(std::string text) { inv.resolver->err(std::move(text)); }
  // True (and answered) when an argument could not be read.
  bool refused() {
    // args keeps the error of a failed read, so a handler can read several arguments and check
    // once. The optionals it got may be dereferenced only after this has returned false.
    if (args.ok()) return false;
    fail(args.error());
    return true;
  }
  // Runs `work` (a dialog, the file manager) on a fresh thread, so the main thread
  // never waits for it; the parts' owner stays alive until it answers.
  template <class Work>
  void run_blocking(Work work) {
    // The Call is gone once the handler returns, so the thread takes its own copies of the
    // resolver and of hold, which keeps a platform referenced by `work` alive. If the thread
    // cannot be started, the exception reaches invoke_component, which still has the Call's
    // resolver to answer with.
    std::thread([work = std::move(work), hold = parts.hold, r = inv.resolver]() mutable {
      try {
        dispatch::answer(*r, work());
      } catch (...) {
        // An exception leaving a thread's function would end the whole process, so it becomes the
        // command's error here.
        r->err(dispatch::exception_text(std::current_exception()));
      }
    }).detach();
  }
};

void ok(Call& c, json v) { c.inv.resolver->ok(std::move(v)); }

json point(Point p) { return {{"x", p.x}, {"y", p.y}}; }
json size(Size s) { return {{"width", s.width}, {"height", s.height}}; }
json rect(const Rect& r) {
  return {{"position", point({r.x, r.y})}, {"size", size({r.width, r.height})}};
}
json monitor(const Monitor& m) {
  json j = rect(m.area);
  // A monitor without a name is sent as null, not as an empty string.
  j["name"] = m.name.empty() ? json(nullptr) : json(m.name);
  j["workArea"] = rect(m.work_area);
  j["scaleFactor"] = m.scale;
  return j;
}

// The left and top edges belong to the area, the right and bottom ones do not, so a point on a
// shared border falls in one monitor. With x 0 and width 1920, 1919.5 is inside and 1920 belongs
// to a neighbour starting there. The sums are made in double, so integer coordinates cannot
// overflow.
bool contains(const Rect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < double(r.x) + r.width && y < double(r.y) + r.height;
}

// --- application information ---

void app_name(Call& c) { ok(c, config::kProductName); }
void app_version(Call& c) { ok(c, config::kVersion); }
void app_identifier(Call& c) { ok(c, config::kIdentifier); }
// The shell is built with the application, so it carries the same version.
void shell_version(Call& c) { ok(c, config::kVersion); }
// Run from a build, not from a system package.
void bundle_type(Call& c) { ok(c, nullptr); }
void multiple_windows(Call& c) { ok(c, false); }

// --- events: the page calls its own functions; the shell keeps the listener table ---

// Event names are letters, digits and "-", "/", ":", "_".
bool event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    // Explicit ASCII ranges do not depend on the locale, and they refuse the bytes of any
    // non-ASCII character. "job/progress:1" passes, "job progress" fails at the space.
    const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!word && ch != '-' && ch != '/' && ch != ':' && ch != '_') return false;
  }
  return true;
}

void listen(Call& c) {
  auto event = c.args.text("event");
  if (c.refused()) return;
  if (!event_name(*event)) return c.fail(argument_error(c.inv.name, "event", "invalid event name"));
  std::optional<std::uint32_t> id;
  {
    // The lock covers the add alone and is released before the page is answered.
    std::lock_guard lk(c.parts.listeners.m);
    id = c.parts.listeners.value.add(std::move(*event));
  }
  // Without an id the table took no entry, so there is nothing for the page to unlisten later.
  if (!id) return c.fail("too many event listeners");
  ok(c, *id);
}

// Removing a listener that is not there changes nothing and is no error: the page
// may unlisten twice.
void unlisten(Call& c) {
  auto event = c.args.text("event");
  auto id = c.args.unsigned_number<std::uint32_t>("eventId");
  if (c.refused()) return;
  std::lock_guard lk(c.parts.listeners.m);
  c.parts.listeners.value.remove(*event, *id);
  ok(c, nullptr);
}

// --- the window: what the page may read of it ---

template <class F>
void with_facts(Call& c, F answer) {
  // Takes one snapshot of the window for the whole answer. Without a window the failure is sent
  // here and `answer` does not run; otherwise `answer` has to resolve the call itself.
  auto facts = c.platform().window_facts();
  if (!facts) return c.fail("window not found");
  answer(*facts);
}

// The field is a template argument, not a captured value, so each instance is a plain function
// whose address fits Entry::run.
template <bool WindowFacts::*Flag>
void window_flag(Call& c) {
  with_facts(c, [&](const WindowFacts& f) { ok(c, f.*Flag); });
}

template <std::optional<Point> WindowFacts::*Place>
void window_place(Call& c) {
  with_facts(c, [&](const WindowFacts& f) {
    // A missing position is an error, because 0,0 would look like a real place on the screen.
    if (!(f.*Place)) return c.fail("the window's position is not available here");
    ok(c, point(*(f.*Place)));
  });
}

template <Size WindowFacts::*Dimensions>
void window_size(Call& c) {
  with_facts(c, [&](const WindowFacts& f) { ok(c, size(f.*Dimensions)); });
}

void all_windows(Call& c) {
  // This one does not go through with_facts: having no window is a valid answer here, an empty
  // list.
  ok(c, c.platform().has_main_window() ? json::array({kMainWindow}) : json::array());
}
void scale_factor(Call& c) {
  with_facts(c, [&](const WindowFacts& f) { ok(c, f.scale); });
}
void title(Call& c) {
  with_facts(c, [&](const WindowFacts& f) { ok(c, f.title); });
}
void theme(Call& c) {
  with_facts(c, [&](const WindowFacts& f) { ok(c, f.dark_theme ? "dark" : "light"); });
}

void current_monitor(Call& c) {
  with_facts(c, [&](const WindowFacts& f) {
    const auto all = c.platform().monitor_details();
    // The facts and the monitor list come from two separate calls and may disagree, so the index
    // is checked against the list just read. Index 1 with a single monitor left answers null.
    ok(c, f.monitor && *f.monitor < all.size() ? monitor(all[*f.monitor]) : json(nullptr));
  });
}
void primary_monitor(Call& c) {
  for (const Monitor& m : c.platform().monitor_details()) {
    // The first monitor marked primary wins; if none is, the answer is null.
    if (m.primary) return ok(c, monitor(m));
  }
  ok(c, nullptr);
}
void available_monitors(Call& c) {
  json out = json::array();
  for (const Monitor& m : c.platform().monitor_details()) out.push_back(monitor(m));
  ok(c, std::move(out));
}
void monitor_from_point(Call& c) {
  auto x = c.args.number("x");
  auto y = c.args.number("y");
  if (c.refused()) return;
  // Where areas overlap, as with mirrored screens, the first in the platform's order is answered.
  // A point outside them all gives null.
  for (const Monitor& m : c.platform().monitor_details()) {
    if (contains(m.area, *x, *y)) return ok(c, monitor(m));
  }
  ok(c, nullptr);
}
void cursor_position(Call& c) {
  auto p = c.platform().cursor_position();
  if (!p) return c.fail("the cursor position is not available here");
  ok(c, point(*p));
}
// No count, or 0, takes the number off the launcher.
void set_badge_count(Call& c) {
  std::optional<std::int64_t> count;
  // An explicit null counts as a missing count. has() is tested first because the value is
  // dereferenced right after it.
  if (c.args.has("count") && !(*c.args.any("count")).is_null()) {
    auto n = c.args.unsigned_number<std::uint32_t>("count");
    if (c.refused()) return;
    // Zero leaves `count` empty, so the platform sees one form of "no badge": 3 is passed as 3,
    // while 0, null and a missing count are passed as nullopt.
    if (*n > 0) count = *n;
  }
  // Platform calls such as this return an optional error text, so a value means failure, the
  // reverse of the config checks' results.
  if (auto e = c.platform().set_badge_count(count)) return c.fail(*e);
  ok(c, nullptr);
}

// --- the deep link that opened the application ---

void current_link(Call& c) {
  // `urls` refers into the guarded value, so the lock must last until the list has been copied
  // into the JSON answer.
  std::lock_guard lk(c.parts.current_links.m);
  const auto& urls = c.parts.current_links.value;
  ok(c, urls.empty() ? json(nullptr) : json(urls));
}

// --- file dialogs: the chosen paths are answered, never granted ---

std::optional<std::string> local_text(const std::optional<fs::path>& p) {
  // No result covers both a dialog closed without a choice and a path that is not absolute;
  // callers treat the two alike.
  if (!p || !p->is_absolute()) return std::nullopt;
  return utf8_lossy_text(p->native());
}

void open_dialog(Call& c) {
  // The fallback false never decides anything after a failed read, since refused() then answers
  // before the dialog opens.
  const bool multiple = c.args.has("multiple") && c.args.boolean("multiple").value_or(false);
  if (c.refused()) return;
  c.run_blocking([&platform = c.platform(), multiple] {
    json chosen = json::array();
    for (const auto& p : platform.pick_files()) {
      if (auto t = local_text(p)) chosen.push_back(std::move(*t));
    }
    // With nothing usable chosen the page gets null in both modes, never an empty array. This also
    // keeps front() below from running on an empty array.
    if (chosen.empty()) return CommandResult(nullptr);
    // The shape follows the request, not the number of files: one chosen "/a/b.txt" is answered as
    // ["/a/b.txt"] with `multiple` and as "/a/b.txt" without.
    return CommandResult(multiple ? chosen : chosen.front());
  });
}

void save_dialog(Call& c) {
  std::string suggested;
  if (c.args.has("defaultPath")) {
    // Only the last component is kept, so the page can suggest a name but not a folder:
    // "/home/u/report.pdf" becomes "report.pdf", and "/home/u/" becomes an empty name.
    suggested = fs::path(c.args.text("defaultPath").value_or("")).filename().string();
  }
  if (c.refused()) return;
  c.run_blocking([&platform = c.platform(), name = std::move(suggested)] {
    auto t = local_text(platform.save_path(name));
    return CommandResult(t ? json(*t) : json(nullptr));
  });
}

// --- notifications: always permitted, shown as the shell's own ---

void permission_granted(Call& c) { ok(c, true); }
void permission_state(Call& c) { ok(c, "granted"); }

void notify_cmd(Call& c) {
  auto heading = c.args.text("title");
  std::string body;
  // The title is required, the body may be missing. A body that is present but unreadable is still
  // refused by the check below.
  if (c.args.has("body")) body = c.args.text("body").value_or("");
  if (c.refused()) return;
  // Failures are ignored: a notification the desktop cannot show is no error.
  (void)c.platform().notify(*heading, body);
  ok(c, nullptr);
}

// --- the opener ---

void open_url(Call& c) {
  auto url = c.args.text("url");
  if (c.refused()) return;
  // The check comes before the platform call, so a refused URL never reaches the desktop.
  if (auto r = config::check_open_url(*url); !r) return c.fail(r.error());
  if (auto e = c.platform().open_url(*url)) return c.fail(*e);
  ok(c, nullptr);
}

void open_path(Call& c) {
  auto path = c.args.text("path");
  if (c.refused()) return;
  if (auto r = config::check_open_path(*path); !r) return c.fail(r.error());
  if (auto e = c.platform().open_path(*path)) return c.fail(*e);
  ok(c, nullptr);
}

void reveal(Call& c) {
  auto path = c.args.text("path");
  if (c.refused()) return;
  // The path guard is passed in as a predicate. It borrows `c`, so it is usable only while this
  // call lasts.
  auto r = config::check_reveal(*path,
                                [&](std::string_view p) { return path_allowed(c.parts.files, p); });
  if (!r) return c.fail(r.error());
  // The path is moved only now, after the check has read it.
  c.run_blocking([&platform = c.platform(), p = std::move(*path)] {
    if (auto e = platform.reveal_item(p)) return CommandResult(std::unexpected(*e));
    return CommandResult(nullptr);
  });
}

struct Entry {
  std::string_view component;
  std::string_view command;
  void (*run)(Call&);
};

// A new command needs a row here and a granted row in acl.cpp. With only the row here it is
// refused by the access check; with only the grant it is answered as unavailable.
constexpr auto kBuilt = std::to_array<Entry>({
    {"app", "name", app_name},
    {"app", "version", app_version},
    {"app", "identifier", app_identifier},
    {"app", "shell_version", shell_version},
    {"app", "bundle_type", bundle_type},
    {"app", "supports_multiple_windows", multiple_windows},
    {"event", "listen", listen},
    {"event", "unlisten", unlisten},
    {"window", "get_all_windows", all_windows},
    {"window", "scale_factor", scale_factor},
    {"window", "inner_position", window_place<&WindowFacts::inner_position>},
    {"window", "outer_position", window_place<&WindowFacts::outer_position>},
    {"window", "inner_size", window_size<&WindowFacts::inner_size>},
    {"window", "outer_size", window_size<&WindowFacts::outer_size>},
    {"window", "is_fullscreen", window_flag<&WindowFacts::fullscreen>},
    {"window", "is_minimized", window_flag<&WindowFacts::minimized>},
    {"window", "is_maximized", window_flag<&WindowFacts::maximized>},
    {"window", "is_focused", window_flag<&WindowFacts::focused>},
    {"window", "is_decorated", window_flag<&WindowFacts::decorated>},
    {"window", "is_resizable", window_flag<&WindowFacts::resizable>},
    {"window", "is_maximizable", window_flag<&WindowFacts::maximizable>},
    {"window", "is_minimizable", window_flag<&WindowFacts::minimizable>},
    {"window", "is_closable", window_flag<&WindowFacts::closable>},
    {"window", "is_visible", window_flag<&WindowFacts::visible>},
    {"window", "is_enabled", window_flag<&WindowFacts::enabled>},
    {"window", "is_always_on_top", window_flag<&WindowFacts::always_on_top>},
    {"window", "title", title},
    {"window", "theme", theme},
    {"window", "current_monitor", current_monitor},
    {"window", "primary_monitor", primary_monitor},
    {"window", "available_monitors", available_monitors},
    {"window", "monitor_from_point", monitor_from_point},
    {"window", "cursor_position", cursor_position},
    {"window", "set_badge_count", set_badge_count},
    {"deep-link", "get_current", current_link},
    {"dialog", "open", open_dialog},
    {"dialog", "save", save_dialog},
    {"notification", "is_permission_granted", permission_granted},
    {"notification", "check_permissions", permission_state},
    {"notification", "request_permission", permission_state},
    {"notification", "permission_state", permission_state},
    {"notification", "notify", notify_cmd},
    {"opener", "open_url", open_url},
    {"opener", "open_path", open_path},
    {"opener", "reveal_item_in_dir", reveal},
});

const Entry* lookup(std::string_view component, std::string_view command) {
  for (const Entry& e : kBuilt) {
    if (e.component == component && e.command == command) return &e;
  }
  return nullptr;
}

}  // namespace

// Looks at the table alone, so true does not mean that the page is granted the command.
bool component_built(std::string_view component, std::string_view command) {
  return lookup(component, command) != nullptr;
}

// Each way out answers. "plugin:window|close" stops at the access check, "plugin:menu|new" is
// granted but has no row in kBuilt and is answered as unavailable, and "plugin:window|title" runs
// title().
void invoke_component(ComponentParts parts, Invocation inv) {
  // The platform has checked the page's origin; the grant still decides here, so no
  // path into the shell skips it.
  auto allowed = config::check_access(inv.name, {inv.window, inv.window, true});
  if (!allowed) {
    inv.resolver->err(allowed.error());
    return;
  }
  // Relies on the name beginning with the component prefix: the application's own commands are
  // allowed with a null grant. The grant lies in static storage, so it outlives the move of `inv`
  // below.
  const config::Grant& grant = *allowed->grant;
  // The names come from the grant, not from a second split of inv.name, so what runs is exactly
  // what was checked.
  const Entry* e = lookup(grant.component, grant.command->name);
  if (!e) {
    inv.resolver->err(config::unavailable_message(inv.name));
    return;
  }
  // `parts` and `inv` are empty after this line; later answers must go through `call`.
  Call call(std::move(parts), std::move(inv));
  try {
    e->run(call);
  } catch (...) {
    call.fail(dispatch::exception_text(std::current_exception()));
  }
}

}  // namespace wxr::desktop
