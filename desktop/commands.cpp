#include "desktop/commands.h"

#include <array>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "base/wire.h"
#include "desktop/account.h"
#include "desktop/app.h"
#include "desktop/autostart.h"
#include "desktop/bridge.h"
#include "desktop/components.h"
#include "desktop/dispatch.h"
#include "desktop/file_dialogs.h"
#include "desktop/files.h"
#include "desktop/previews.h"
#include "desktop/recovery.h"
#include "desktop/sysaudio.h"
#include "desktop/udpbridge.h"

namespace wxr::desktop {

// ---------------------------------------------------------------------------------
// Texts and headers

namespace {

// Two characters read as a one-byte hexadecimal number; a leading "+" is a sign.
int hex_byte(char a, char b) {
  if (a == '+') return hex_digit(b);
  const int hi = hex_digit(a);
  const int lo = hex_digit(b);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// The length of the well-formed UTF-8 sequence at the start of s, or of its
// longest ill-formed prefix as a negative number.
int utf8_step(std::string_view s) {
  const auto b = static_cast<std::uint8_t>(s[0]);
  if (b < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int len = 1;
  for (int k = 0; k < need; ++k, ++len) {
    if (static_cast<std::size_t>(len) >= s.size()) return -len;
    const auto c = static_cast<std::uint8_t>(s[len]);
    if (c < lo || c > hi) return -len;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

bool visible(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_utf8_text(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = utf8_step(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string utf8_lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_step(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

std::string urlencoding_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int b = hex_byte(text[i + 1], text[i + 2]);
      if (b >= 0) {
        bytes += static_cast<char>(b);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return utf8_lossy_text(bytes);
}

std::optional<std::string> visible_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (!same_name(n, name)) continue;
    if (!visible(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> header_u64(const Headers& headers, std::string_view name) {
  const auto v = visible_header(headers, name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint32_t> header_u32(const Headers& headers, std::string_view name) {
  const auto n = header_u64(headers, name);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string e = "invalid argument `";
  e += key;
  e += "` of command `";
  e += command;
  e += "`: ";
  e += reason;
  return e;
}

// ---------------------------------------------------------------------------------
// Commands

namespace {

using dispatch::Call;
using nlohmann::json;

// --- the commands, each reading its arguments in the table's order ---

void engine_start(Call& c) { c.run_async(c.slots().engine_start); }

void engine_request(Call& c) {
  auto method = c.args.text("method");
  auto params = c.args.any("params");
  if (c.refused()) return;
  c.run_async(c.slots().engine_request, std::move(*method), std::move(*params));
}

void app_close_cmd(Call& c) {
  auto quit = c.args.boolean("quit");
  if (c.refused()) return;
  c.run_sync(c.slots().app_close, *quit);
}

void notify_cmd(Call& c) {
  auto title = c.args.text("title");
  auto body = c.args.text("body");
  if (c.refused()) return;
  c.run_sync(c.slots().notify, std::move(*title), std::move(*body));
}

void pick_files(Call& c) { c.run_async(c.slots().pick_files); }
void pick_image(Call& c) { c.run_async(c.slots().pick_image); }
void account_remove(Call& c) { c.run_async(c.slots().account_remove); }
void autostart_get(Call& c) { c.run_sync(c.slots().autostart_get); }
void sysaudio_stop(Call& c) { c.run_sync(c.slots().sysaudio_stop); }

template <auto Member>
void one_text_async(Call& c, std::string_view key) {
  auto v = c.args.text(key);
  if (c.refused()) return;
  c.run_async(c.slots().*Member, std::move(*v));
}
template <auto Member>
void one_text_sync(Call& c, std::string_view key) {
  auto v = c.args.text(key);
  if (c.refused()) return;
  c.run_sync(c.slots().*Member, std::move(*v));
}
template <auto Member>
void two_texts_async(Call& c, std::string_view k1, std::string_view k2) {
  auto a = c.args.text(k1);
  auto b = c.args.text(k2);
  if (c.refused()) return;
  c.run_async(c.slots().*Member, std::move(*a), std::move(*b));
}

void save_path(Call& c) { one_text_async<&Commands::save_path>(c, "name"); }
void rec_open(Call& c) { one_text_async<&Commands::rec_open>(c, "name"); }
void rec_close(Call& c) { one_text_sync<&Commands::rec_close>(c, "path"); }
void cache_path(Call& c) { one_text_sync<&Commands::cache_path>(c, "name"); }
void open_file(Call& c) { one_text_sync<&Commands::open_file>(c, "path"); }
void preview_text(Call& c) {
  auto path = c.args.text("path");
  if (c.refused()) return;
  c.run_blocking(c.slots().preview_text, std::move(*path));
}
void pdf_pages(Call& c) {
  auto path = c.args.text("path");
  if (c.refused()) return;
  c.run_blocking(c.slots().pdf_pages, std::move(*path));
}
void qr_svg(Call& c) { one_text_sync<&Commands::qr_svg>(c, "text"); }
void qr_matrix(Call& c) { one_text_sync<&Commands::qr_matrix>(c, "text"); }
void preview_save_copy(Call& c) {
  two_texts_async<&Commands::preview_save_copy>(c, "path", "name");
}
void recovery_restore(Call& c) { two_texts_async<&Commands::recovery_restore>(c, "words", "name"); }

void preview_stage(Call& c) {
  auto path = c.args.text("path");
  auto hash = c.args.text("hash");
  if (c.refused()) return;
  c.run_blocking(c.slots().preview_stage, std::move(*path), std::move(*hash));
}

void recovery_show(Call& c) {
  auto lang = c.args.text("lang");
  if (c.refused()) return;
  c.run_async(c.slots().recovery_show, c.inv.window, std::move(*lang));
}
void recovery_hide(Call& c) { c.run_sync(c.slots().recovery_hide, c.inv.window); }

void autostart_set(Call& c) {
  auto on = c.args.boolean("on");
  if (c.refused()) return;
  c.run_sync(c.slots().autostart_set, *on);
}

void sysaudio_start(Call& c) {
  auto ch = c.args.channel("onPcm");
  if (c.refused()) return;
  c.run_async(c.slots().sysaudio_start, std::move(ch));
}

void udp_open(Call& c) {
  auto port = c.args.unsigned_number<std::uint16_t>("port");
  auto hello = c.args.boolean("hello");
  auto ch = c.args.channel("onRx");
  if (c.refused()) return;
  c.run_sync(c.slots().udp_open, *port, *hello, std::move(ch));
}

void udp_close(Call& c) {
  auto id = c.args.unsigned_number<std::uint32_t>("id");
  if (c.refused()) return;
  c.run_sync(c.slots().udp_close, *id);
}

// --- raw-body commands: the header is read before the body is looked at ---

void write_cache(Call& c) {
  auto name = c.decoded_header("x-name");
  if (!name) return c.fail("name");
  auto body = c.raw_body();
  if (!body) return c.fail("raw body expected");
  c.run_blocking(c.slots().write_cache, std::move(*name), std::move(*body));
}

void save_bytes(Call& c) {
  auto name = c.decoded_header("x-name");
  if (!name) return c.fail("name");
  auto body = c.raw_body();
  if (!body) return c.fail("raw body expected");
  c.run_async(c.slots().save_bytes, std::move(*name), std::move(*body));
}

void rec_append(Call& c) {
  auto path = c.decoded_header("x-path");
  if (!path) return c.fail("path");
  auto body = c.raw_body();
  // The recordings slot checks the path before the body; without it the body rule
  // answers here.
  if (!c.slots().rec_append && !body) return c.fail("raw body expected");
  c.run_sync(c.slots().rec_append, std::move(*path), std::move(body));
}

void udp_send(Call& c) {
  auto id = header_u32(c.inv.headers, "x-id");
  if (!id) return c.fail("id");
  auto body = c.raw_body();
  if (!body) return c.fail("raw body expected");
  c.run_sync(c.slots().udp_send, *id, std::move(*body));
}

void qr_scan(Call& c) {
  const auto width = header_u64(c.inv.headers, "x-width");
  const auto height = header_u64(c.inv.headers, "x-height");
  auto body = c.raw_body();
  if (!width || !height || !body) {
    c.inv.resolver->ok(nullptr);
    return;
  }
  c.run_sync(c.slots().qr_scan, *width, *height, std::move(*body));
}

struct Entry {
  std::string_view name;
  void (*run)(Call&);
};

// Grouped by name length; only exact names match.
constexpr std::array<Entry, 32> kTable = {{
    {"qr_svg", qr_svg},
    {"notify", notify_cmd},
    {"qr_scan", qr_scan},
    {"rec_open", rec_open},
    {"udp_open", udp_open},
    {"udp_send", udp_send},
    {"qr_matrix", qr_matrix},
    {"save_path", save_path},
    {"rec_close", rec_close},
    {"open_file", open_file},
    {"pdf_pages", pdf_pages},
    {"app_close", app_close_cmd},
    {"udp_close", udp_close},
    {"pick_files", pick_files},
    {"pick_image", pick_image},
    {"cache_path", cache_path},
    {"rec_append", rec_append},
    {"save_bytes", save_bytes},
    {"write_cache", write_cache},
    {"engine_start", engine_start},
    {"preview_text", preview_text},
    {"recovery_show", recovery_show},
    {"recovery_hide", recovery_hide},
    {"preview_stage", preview_stage},
    {"sysaudio_stop", sysaudio_stop},
    {"autostart_get", autostart_get},
    {"autostart_set", autostart_set},
    {"engine_request", engine_request},
    {"account_remove", account_remove},
    {"sysaudio_start", sysaudio_start},
    {"recovery_restore", recovery_restore},
    {"preview_save_copy", preview_save_copy},
}};

const Entry* lookup(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 6 || n > 17 || n == 15) return nullptr;
  for (const Entry& e : kTable) {
    if (e.name.size() == n && e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

Commands builtin_commands() {
  Commands c;
  c.app_close = [](const AppPtr& app, bool quit) -> CommandResult {
    desktop::app_close(*app, quit);
    return nullptr;
  };
  c.notify = [](const AppPtr& app, std::string title, std::string body) -> CommandResult {
    desktop::notify(*app, title, body);
    return nullptr;
  };
  install_file_dialogs(c);
  // The bridges learn their ports from engine answers.
  auto bridges = std::make_shared<Bridges>();
  install_engine_request(c, bridges);
  install_udp_bridge(c, std::move(bridges));
  install_files(c);
  install_previews(c);
  install_autostart(c);
  install_account(c);
  install_sysaudio(c, pulse_backend());
  install_recovery(c, password_auth());
  return c;
}

bool is_command(std::string_view name) { return lookup(name) != nullptr; }

bool invoke_handler(const AppPtr& app, Invocation inv) {
  const Entry* e = lookup(inv.name);
  const bool component = !e && inv.name.starts_with(kComponentPrefix);
  if (!e && !component) return false;
  if (!inv.resolver) inv.resolver = std::make_shared<Resolver>(nullptr);
  if (component) {
    invoke_component(app, std::move(inv));
    return true;
  }
  Call call(app, std::move(inv));
  e->run(call);
  return true;
}

}  // namespace wxr::desktop
