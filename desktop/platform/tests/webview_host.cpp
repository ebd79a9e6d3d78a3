// A program around the web-view platform with test commands; the Python tests
// start it under Xvfb and drive it through the test endpoint and the page.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/platform/gtk_platform.h"
#ifdef WXR_EMBEDDED_TEST_ASSETS
#include "desktop/config/assets.h"
#include "embedded/wxr_platform_test_assets.h"
#endif

using namespace wxr;
using namespace wxr::desktop;
using Json = nlohmann::json;

namespace {

// Borrowed from the platform object that main owns, and set before run. Command threads use it
// too, without any lock here.
Platform* g_shell = nullptr;
std::shared_ptr<Resolver> g_held;  // a reply kept for a later answer (reload test)
std::shared_ptr<Channel> g_kept;   // a channel kept across a reload
int g_lock_fd = -1;                // a stand-in for the profile lock

// The test page's policy where the configuration's embedder is not in the build.
constexpr const char* kTestPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc:; frame-src asset:; img-src 'self' asset: data:";

#ifdef WXR_EMBEDDED_TEST_ASSETS
// The test page as the configuration embeds it: brotli-compressed, with its content
// type and the configured policy.
std::optional<platform::PlatformConfig::Asset> test_asset(std::string_view name) {
  // The lookup key has a leading slash: "index.html" is asked for as "/index.html".
  auto r = config::serve(config::embedded::wxr_platform_test_assets(), "/" + std::string(name));
  if (!r) return std::nullopt;
  return platform::PlatformConfig::Asset{std::move(r->body), std::string(r->content_type),
                                         std::move(r->policy)};
}
#else
std::string content_type(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".png", "image/png"},      {".json", "application/json"},
      {".svg", "image/svg+xml"}};
  auto it = types.find(p.extension().string());
  // Unlisted extensions are served as plain bytes. The match is case-sensitive, so ".HTML" is not
  // found.
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<platform::PlatformConfig::Asset> test_asset(std::string_view name) {
  // Any name containing ".." is refused, even one like "a..b".
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(WXR_TEST_ASSETS) / name;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes b((std::istreambuf_iterator<char>(in)), {});
  std::string type = content_type(p);
  // The policy governs a document, so only HTML carries it; the other types get an empty one.
  return platform::PlatformConfig::Asset{std::move(b), type,
                                         type == "text/html" ? kTestPolicy : ""};
}
#endif

// Returns after every event has been emitted. Each event carries its thread and counter, so the
// page can check order within a thread.
void emit_from_threads(int threads, int each) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t, each] {
      for (int i = 0; i < each; ++i) g_shell->emit("engine", Json{{"t", t}, {"i", i}});
    });
  for (auto& t : ts) t.join();
}

// Sends `count` messages of `size` bytes; byte j of message i is (i + j) mod 256.
void flood(std::shared_ptr<Channel> ch, int threads, int count, int size) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([ch, t, count, size] {
      for (int i = 0; i < count; ++i) {
        Bytes m(static_cast<std::size_t>(size));
        // The thread number shifts the pattern too: t = 1, i = 2, j = 5 gives 8. The cast keeps
        // the low 8 bits.
        for (int j = 0; j < size; ++j) m[std::size_t(j)] = std::uint8_t(i + j + t);
        // Messages of four bytes or more overwrite the pattern's start with the thread and the low
        // 24 bits of i, high byte first: i = 66051 is stored as 1, 2, 3. Shorter messages have no
        // room for this tag.
        if (size >= 4) {
          m[0] = std::uint8_t(t);
          m[1] = std::uint8_t(i >> 16);
          m[2] = std::uint8_t(i >> 8);
          m[3] = std::uint8_t(i);
        }
        ch->send(m);
      }
    });
  for (auto& t : ts) t.join();
}

// The test command set: JSON arguments in `c.args`, raw bodies in `c.body`.
struct Cmd {
  std::string name;
  // Tells which of args and body on_command filled; the other keeps its empty default.
  bool raw = false;
  Json args = Json::object();
  Bytes body;
  Headers headers;
};

// Returns false only for an unknown name, leaving r unanswered. True means the command was
// recognised, even if it answered with an error or will answer later. Commands that sleep or wait
// for a dialog run on a detached thread, which keeps r alive through its own shared pointer.
bool invoke(Cmd c, std::shared_ptr<Resolver> r) {
  const std::string& n = c.name;
  if (n == "echo") {
    r->ok(c.args);
  } else if (n == "raw_echo") {
    if (!c.raw) {
      r->err("raw body expected");
      return true;
    }
    Json h = Json::object();
    for (auto& [k, v] : c.headers) h[k] = v;
    // An empty body reports -1, which no byte from 0 to 255 can be mistaken for.
    r->ok({{"len", c.body.size()}, {"headers", h}, {"first", c.body.empty() ? -1 : c.body[0]}});
  } else if (n == "raw_back") {
    r->ok_bytes(c.body);
  } else if (n == "bytes256") {
    // Each byte value appears once, in order, so a reply that was treated as text on the way would
    // show as a difference.
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[std::size_t(i)] = std::uint8_t(i);
    r->ok_bytes(b);
  } else if (n == "async_echo") {
    std::thread([c, r] {
      // The sleep happens on the new thread, so calls with different delays can be answered in
      // another order than they were made.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.args.value("ms", 50)));
      r->ok(c.args);
    }).detach();
  } else if (n == "twice") {
    // Answers one call three times, letting the test see which answer the page receives.
    r->ok("first");
    r->ok("second");
    r->err("third");
  } else if (n == "hold") {
    // Keeps the resolver without answering, so the page's call stays pending until release_held. A
    // second hold replaces the first.
    g_held = r;
  } else if (n == "release_held") {
    if (g_held) g_held->ok("late");
    // Dropping the pointer makes a second release_held answer only its own call.
    g_held.reset();
    r->ok(nullptr);
  } else if (n == "emit_events") {
    // The defaults give 4 x 2500 = 10000 events. The command is answered without waiting for them.
    int threads = c.args.value("threads", 4), each = c.args.value("each", 2500);
    std::thread([threads, each] { emit_from_threads(threads, each); }).detach();
    r->ok(nullptr);
  } else if (n == "emit") {
    g_shell->emit(c.args.value("event", ""), c.args.value("payload", Json()));
    r->ok(nullptr);
  } else if (n == "flood") {
    auto ch = g_shell->channel(c.args.value("ch", Json()));
    if (!ch) {
      r->err("channel");
      return true;
    }
    int threads = c.args.value("threads", 1), count = c.args.value("count", 1),
        size = c.args.value("size", 1);
    // The copied shared pointer keeps the channel alive until the last message is sent, after this
    // command has returned.
    std::thread([=] { flood(ch, threads, count, size); }).detach();
    r->ok(nullptr);
  } else if (n == "keep_channel") {
    g_kept = g_shell->channel(c.args.value("ch", Json()));
    r->ok(g_kept != nullptr);
  } else if (n == "send_kept") {
    std::uint8_t b[3] = {1, 2, 3};
    // False covers both no kept channel and a send that was not accepted.
    r->ok(g_kept && g_kept->send(b));
  } else if (n == "start_args") {
    r->ok(g_shell->args());
  } else if (n == "geometry") {
    auto p = g_shell->outer_position();
    auto sz = g_shell->inner_size();
    // An unknown position is null, since 0 is a real coordinate, while an unknown size is reported
    // as 0.
    r->ok({{"x", p ? Json(p->x) : Json()},
           {"y", p ? Json(p->y) : Json()},
           {"width", sz ? sz->width : 0},
           {"height", sz ? sz->height : 0},
           {"minimized", g_shell->is_minimized().value_or(false)},
           {"maximized", g_shell->is_maximized().value_or(false)}});
  } else if (n == "set_geometry") {
    // Only the first of each pair is looked for, so x must come with y and width with height.
    if (c.args.contains("x")) g_shell->set_outer_position({c.args["x"], c.args["y"]});
    if (c.args.contains("width")) g_shell->set_inner_size({c.args["width"], c.args["height"]});
    if (c.args.value("maximize", false)) g_shell->maximize();
    r->ok(nullptr);
  } else if (n == "monitors") {
    Json out = Json::array();
    for (auto& m : g_shell->monitors())
      out.push_back({{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}});
    r->ok(out);
  } else if (n == "hide") {
    g_shell->hide_window();
    r->ok(nullptr);
  } else if (n == "show") {
    g_shell->show_window();
    r->ok(nullptr);
  } else if (n == "notify") {
    g_shell->notify(c.args.value("title", ""), c.args.value("body", ""));
    r->ok(nullptr);
  } else if (n == "open_path") {
    auto e = g_shell->open_path(c.args.value("path", ""));
    r->ok(e ? Json(*e) : Json());
  } else if (n == "pick") {
    std::thread([c, r] {
      std::string kind = c.args.value("kind", "many");
      // The result is an array for every kind: a picker that returns no path gives [], a single
      // path gives one element.
      Json out = Json::array();
      if (kind == "save") {
        if (auto p = g_shell->save_path(c.args.value("name", ""))) out.push_back(p->string());
      } else if (kind == "image") {
        if (auto p = g_shell->pick_image()) out.push_back(p->string());
      } else {
        for (auto& p : g_shell->pick_files()) out.push_back(p.string());
      }
      r->ok(out);
    }).detach();
  } else if (n == "confirm") {
    std::thread([c, r] {
      MessageDialog d{MessageDialog::Level::Warning, c.args.value("title", ""),
                      c.args.value("message", ""), c.args.value("ok", "OK"),
                      c.args.value("cancel", "Cancel")};
      r->ok(g_shell->message_dialog(d));
    }).detach();
  } else if (n == "password") {
    std::thread([c, r] {
      auto typed = g_shell->password_dialog(c.args.value("title", ""), c.args.value("reason", ""));
      // Null means the dialog returned no text, which stays distinct from an empty string that was
      // entered.
      r->ok(typed ? Json(*typed) : Json());
    }).detach();
  } else if (n == "clear_web_data") {
    r->ok(g_shell->clear_web_data().has_value());
  } else if (n == "take_lock") {
    std::string p = (*g_shell->app_data_dir() / "test.lock").string();
    g_lock_fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);  // restart must close it anyway
    // The lock belongs to the open file, not the process. A descriptor inherited across a restart
    // would keep it held, and a fresh open there would fail this call at once instead of waiting,
    // because of LOCK_NB.
    r->ok(g_lock_fd >= 0 && flock(g_lock_fd, LOCK_EX | LOCK_NB) == 0);
  } else if (n == "restart") {
    g_shell->restart();
    // Reached only if restart returns, which means this process was not replaced.
    r->err("restart failed");
  } else if (n == "exit") {
    g_shell->exit(c.args.value("code", 0));
    r->ok(nullptr);
  } else if (n == "mark") {
    // The count lives as long as the process, so it survives a page reload and starts again from 0
    // in a new process. Two marks and then a read answer 1, 2, 2.
    static std::atomic<int> marks{0};
    if (!c.args.value("read", false)) ++marks;
    r->ok(marks.load());
  } else if (n == "pid") {
    r->ok(int(getpid()));
  } else {
    return false;
  }
  return true;
}

// Connects the platform's callbacks to the page: commands go to invoke, and the other callbacks
// are mostly emitted as events the tests can observe. Its methods use g_shell, which must be set
// before run.
class TestShell final : public ShellHandler {
 public:
  std::expected<void, std::string> on_setup() override {
    MenuItem quit{MenuItem::Kind::Action, "quit", "Quit Wexmor", "CmdOrCtrl+Q"};
    auto sys = [](SystemItem i) { return MenuItem{MenuItem::Kind::System, "", "", "", i}; };
    MenuItem sep{MenuItem::Kind::Separator};
    Menu menu{{{"Wexmor", {sys(SystemItem::About), sep, quit}},
               {"Edit",
                {sys(SystemItem::Undo), sys(SystemItem::Redo), sep, sys(SystemItem::Cut),
                 sys(SystemItem::Copy), sys(SystemItem::Paste), sys(SystemItem::SelectAll)}},
               {"Window", {sys(SystemItem::Minimize), sys(SystemItem::CloseWindow)}}}};
    // A failure here ends setup with its error, and the tray is not created.
    if (auto r = g_shell->set_app_menu(menu); !r) return r;
    // The tray reuses the quit item, so choosing it from either menu reports the same id.
    Tray tray{"main", "Wexmor", {{MenuItem::Kind::Action, "show", "Show Wexmor"}, quit}};
    return g_shell->create_tray(tray);
  }
  bool on_command(Invocation inv) override {
    Cmd c;
    c.name = inv.name;
    if (auto* b = std::get_if<Bytes>(&inv.body)) {
      c.raw = true;
      // inv was taken by value, so a raw body can be moved instead of copied; a body that is not
      // bytes must be JSON.
      c.body = std::move(*b);
    } else {
      c.args = std::get<Json>(inv.body);
    }
    c.headers = inv.headers;
    return invoke(std::move(c), inv.resolver);
  }
  bool on_window_event(const WindowEvent& e) override {
    if (e.kind != WindowEvent::Kind::CloseRequested) return true;
    // The payload tells the two kinds of request apart: false for closing the window here, true
    // for on_exit_requested.
    g_shell->emit("close-requested", false);
    return false;
  }
  void on_menu_event(std::string_view id) override {
    g_shell->emit("menu", std::string(id));
    // The page is told of every item, but only "show" is also acted on here.
    if (id == "show") g_shell->show_window();
  }
  bool on_exit_requested(std::optional<int>) override {
    g_shell->emit("close-requested", true);
    return false;
  }
  void on_deep_link(std::string_view urls) override {
    // The text is a JSON array, and each element becomes its own event in order: ["a","b"] emits
    // twice.
    for (auto& u : Json::parse(urls)) g_shell->emit("deep-link", u);
  }
  void on_second_instance(std::vector<std::string> args, std::string cwd) override {
    g_shell->emit("second-instance", Json{{"args", args}, {"cwd", cwd}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::PlatformConfig cfg;
  cfg.app_id = "org.wexmor.webviewtest";
  cfg.asset = test_asset;
  // A 2 x 2 picture stands in for the configured window icon.
  static const std::uint8_t kIcon[16] = {255, 0, 0,   255, 0, 255, 0, 255,
                                         0,   0, 255, 255, 9, 9,   9, 255};
  // Two by two pixels at four bytes each account for the 16 bytes of kIcon.
  cfg.icon_width = cfg.icon_height = 2;
  cfg.icon_rgba = kIcon;
  // Reads g_shell when called, not when stored, so it may run only after the assignment below.
  cfg.asset_file = [](std::string_view p) -> std::optional<std::string> {
    // The trailing slash keeps a sibling directory out: with a cache of "/c/app", the path
    // "/c/app-old/x" does not match. A path such as "/c/app/../x" does match, and is refused by
    // the "/../" test.
    std::string cache = g_shell->app_cache_dir()->string() + "/";
    if (!p.starts_with(cache) || p.find("/../") != std::string_view::npos) return std::nullopt;
    return std::string(p);
  };
  auto platform = platform::make_gtk_platform(cfg, argc, argv);
  // Must come before run, since the handler and the commands reach the platform only through this
  // pointer.
  g_shell = platform.get();
  TestShell shell;
  return platform->run(shell);
}
