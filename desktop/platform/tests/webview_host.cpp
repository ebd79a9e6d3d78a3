// A program around the web-view platform with test commands; the Python tests
// start it under Xvfb and drive it through the test endpoint and the page.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "platform/webview.h"

using namespace wxr::platform;

namespace {

Shell* g_shell = nullptr;
ReplyPtr g_held;      // a reply kept for a later answer (reload test)
ChannelPtr g_kept;    // a channel kept across a reload
int g_lock_fd = -1;   // a stand-in for the profile lock

std::string content_type(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".png", "image/png"},       {".json", "application/json"}};
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<Config::Asset> test_asset(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(WXR_TEST_ASSETS) / name;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes b((std::istreambuf_iterator<char>(in)), {});
  std::string csp = content_type(p) == "text/html"
                        ? "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                          "connect-src 'self' ipc:; frame-src asset:; img-src 'self' asset: data:"
                        : "";
  return Config::Asset{std::move(b), content_type(p), csp};
}

void emit_from_threads(int threads, int each) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t, each] {
      for (int i = 0; i < each; ++i) g_shell->emit("engine", Json{{"t", t}, {"i", i}});
    });
  for (auto& t : ts) t.join();
}

// Sends `count` messages of `size` bytes; byte j of message i is (i + j) mod 256.
void flood(ChannelPtr ch, int threads, int count, int size) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([ch, t, count, size] {
      for (int i = 0; i < count; ++i) {
        Bytes m(static_cast<std::size_t>(size));
        for (int j = 0; j < size; ++j) m[std::size_t(j)] = std::uint8_t(i + j + t);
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

bool invoke(Command c, ReplyPtr r) {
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
    r->ok({{"len", c.body.size()}, {"headers", h}, {"first", c.body.empty() ? -1 : c.body[0]}});
  } else if (n == "raw_back") {
    r->ok_bytes(c.body);
  } else if (n == "bytes256") {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[std::size_t(i)] = std::uint8_t(i);
    r->ok_bytes(b);
  } else if (n == "async_echo") {
    std::thread([c, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.args.value("ms", 50)));
      r->ok(c.args);
    }).detach();
  } else if (n == "twice") {
    r->ok("first");
    r->ok("second");
    r->err("third");
  } else if (n == "hold") {
    g_held = r;
  } else if (n == "release_held") {
    if (g_held) g_held->ok("late");
    g_held.reset();
    r->ok(nullptr);
  } else if (n == "emit_events") {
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
    std::thread([=] { flood(ch, threads, count, size); }).detach();
    r->ok(nullptr);
  } else if (n == "keep_channel") {
    g_kept = g_shell->channel(c.args.value("ch", Json()));
    r->ok(g_kept != nullptr);
  } else if (n == "send_kept") {
    std::uint8_t b[3] = {1, 2, 3};
    r->ok(g_kept && g_kept->send(b));
  } else if (n == "start_args") {
    r->ok(g_shell->start_args());
  } else if (n == "geometry") {
    Geometry g = g_shell->geometry();
    r->ok({{"x", g.x ? Json(*g.x) : Json()},
           {"y", g.y ? Json(*g.y) : Json()},
           {"width", g.width},
           {"height", g.height},
           {"minimized", g.minimized},
           {"maximized", g.maximized},
           {"visible", g.visible}});
  } else if (n == "set_geometry") {
    Geometry g;
    if (c.args.contains("x")) g.x = c.args["x"].get<int>();
    if (c.args.contains("y")) g.y = c.args["y"].get<int>();
    g.width = c.args.value("width", 0);
    g.height = c.args.value("height", 0);
    g.minimized = c.args.value("minimized", false);
    g.maximized = c.args.value("maximized", false);
    g_shell->set_geometry(g);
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
    r->ok(g_shell->open_path(c.args.value("path", "")));
  } else if (n == "pick") {
    std::thread([c, r] {
      FileDialog d;
      std::string kind = c.args.value("kind", "many");
      d.kind = kind == "save" ? FileDialog::Kind::kSave
               : kind == "one" ? FileDialog::Kind::kOpenOne
                               : FileDialog::Kind::kOpenMany;
      d.suggested_name = c.args.value("name", "");
      r->ok(g_shell->file_dialog(d));
    }).detach();
  } else if (n == "confirm") {
    std::thread([c, r] {
      MessageDialog d{c.args.value("title", ""), c.args.value("message", ""),
                      c.args.value("ok", "OK"), c.args.value("cancel", "Cancel")};
      r->ok(g_shell->message_dialog(d));
    }).detach();
  } else if (n == "clear_web_data") {
    g_shell->clear_web_data([r](bool ok) { r->ok(ok); });
  } else if (n == "take_lock") {
    std::string p = g_shell->data_dir() + "/test.lock";
    g_lock_fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);  // restart must close it anyway
    r->ok(g_lock_fd >= 0 && flock(g_lock_fd, LOCK_EX | LOCK_NB) == 0);
  } else if (n == "restart") {
    r->err(g_shell->restart());
  } else if (n == "exit") {
    g_shell->exit(c.args.value("code", 0));
    r->ok(nullptr);
  } else if (n == "pid") {
    r->ok(int(getpid()));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  cfg.app_id = "org.wexmor.webviewtest";
  cfg.start_page = "index.html";
  cfg.asset = test_asset;
  cfg.asset_allowed = [](std::string_view p) {
    return p.starts_with(g_shell->cache_dir() + "/");
  };
  Handlers h;
  h.invoke = invoke;
  h.second_instance = [](std::vector<std::string> args, std::string cwd) {
    g_shell->emit("second-instance", Json{{"args", args}, {"cwd", cwd}});
  };
  h.deep_link = [](std::string urls) {
    for (auto& u : Json::parse(urls)) g_shell->emit("deep-link", u);
  };
  h.menu_event = [](std::string_view id) {
    g_shell->emit("menu", std::string(id));
    if (id == "show") g_shell->show_window();
  };
  h.window_event = [](WindowEvent e) {
    if (e != WindowEvent::kCloseRequested) return true;
    g_shell->emit("close-requested", false);
    return false;
  };
  h.exit_requested = [] {
    g_shell->emit("close-requested", true);
    return false;
  };
  return run(cfg, h, [](Shell& s) { g_shell = &s; }, argc, argv);
}
