#include "desktop/commands.h"

#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "desktop/command_registry.h"
#include "desktop/dispatch.h"
#include "desktop/refusals.h"

namespace wxr::desktop {

// The argument readers of desktop/command_table.h: each reads its command's arguments
// in order and runs the command's slot.
namespace readers {

using dispatch::Call;
using nlohmann::json;

namespace {

// --- the commands, each reading its arguments in the table's order ---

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

}  // namespace

void read_engine_start(Call& c) { c.run_async(c.slots().engine_start); }

void read_engine_request(Call& c) {
  auto method = c.args.text("method");
  auto params = c.args.any("params");
  if (c.refused()) return;
  c.run_async(c.slots().engine_request, std::move(*method), std::move(*params));
}

void read_app_close(Call& c) {
  auto quit = c.args.boolean("quit");
  if (c.refused()) return;
  c.run_sync(c.slots().app_close, *quit);
}

void read_notify(Call& c) {
  auto title = c.args.text("title");
  auto body = c.args.text("body");
  if (c.refused()) return;
  c.run_sync(c.slots().notify, std::move(*title), std::move(*body));
}

void read_pick_files(Call& c) { c.run_async(c.slots().pick_files); }
void read_pick_image(Call& c) { c.run_async(c.slots().pick_image); }
void read_account_remove(Call& c) { c.run_async(c.slots().account_remove); }
void read_autostart_get(Call& c) { c.run_sync(c.slots().autostart_get); }
void read_sysaudio_stop(Call& c) { c.run_sync(c.slots().sysaudio_stop); }

void read_save_path(Call& c) { one_text_async<&Commands::save_path>(c, "name"); }
void read_rec_open(Call& c) { one_text_async<&Commands::rec_open>(c, "name"); }
void read_rec_close(Call& c) { one_text_sync<&Commands::rec_close>(c, "path"); }
void read_cache_path(Call& c) { one_text_sync<&Commands::cache_path>(c, "name"); }
void read_open_file(Call& c) { one_text_sync<&Commands::open_file>(c, "path"); }
void read_preview_text(Call& c) {
  auto path = c.args.text("path");
  if (c.refused()) return;
  c.run_blocking(c.slots().preview_text, std::move(*path));
}
void read_pdf_pages(Call& c) {
  auto path = c.args.text("path");
  if (c.refused()) return;
  c.run_blocking(c.slots().pdf_pages, std::move(*path));
}
void read_qr_svg(Call& c) { one_text_sync<&Commands::qr_svg>(c, "text"); }
void read_qr_matrix(Call& c) { one_text_sync<&Commands::qr_matrix>(c, "text"); }
void read_preview_save_copy(Call& c) {
  two_texts_async<&Commands::preview_save_copy>(c, "path", "name");
}
void read_recovery_restore(Call& c) { two_texts_async<&Commands::recovery_restore>(c, "words", "name"); }

void read_preview_stage(Call& c) {
  auto path = c.args.text("path");
  auto hash = c.args.text("hash");
  if (c.refused()) return;
  c.run_blocking(c.slots().preview_stage, std::move(*path), std::move(*hash));
}

void read_recovery_show(Call& c) {
  auto lang = c.args.text("lang");
  if (c.refused()) return;
  c.run_async(c.slots().recovery_show, c.inv.window, std::move(*lang));
}
void read_recovery_hide(Call& c) { c.run_sync(c.slots().recovery_hide, c.inv.window); }

void read_autostart_set(Call& c) {
  auto on = c.args.boolean("on");
  if (c.refused()) return;
  c.run_sync(c.slots().autostart_set, *on);
}

void read_sysaudio_start(Call& c) {
  auto ch = c.args.channel("onPcm");
  if (c.refused()) return;
  c.run_async(c.slots().sysaudio_start, std::move(ch));
}

void read_udp_open(Call& c) {
  auto port = c.args.unsigned_number<std::uint16_t>("port");
  auto hello = c.args.boolean("hello");
  auto ch = c.args.channel("onRx");
  if (c.refused()) return;
  c.run_sync(c.slots().udp_open, *port, *hello, std::move(ch));
}

void read_udp_close(Call& c) {
  auto id = c.args.unsigned_number<std::uint32_t>("id");
  if (c.refused()) return;
  c.run_sync(c.slots().udp_close, *id);
}

// --- raw-body commands: the header is read before the body is looked at ---

void read_write_cache(Call& c) {
  auto name = c.decoded_header("x-name");
  if (!name) return c.fail(refusal::text(refusal::kBadName));
  auto body = c.raw_body();
  if (!body) return c.fail("raw body expected");
  c.run_blocking(c.slots().write_cache, std::move(*name), std::move(*body));
}

void read_save_bytes(Call& c) {
  auto name = c.decoded_header("x-name");
  if (!name) return c.fail(refusal::text(refusal::kBadName));
  auto body = c.raw_body();
  if (!body) return c.fail("raw body expected");
  c.run_async(c.slots().save_bytes, std::move(*name), std::move(*body));
}

void read_rec_append(Call& c) {
  auto path = c.decoded_header("x-path");
  if (!path) return c.fail("path");
  auto body = c.raw_body();
  // The recordings slot checks the path before the body; without it the body rule
  // answers here.
  if (!c.slots().rec_append && !body) return c.fail("raw body expected");
  c.run_sync(c.slots().rec_append, std::move(*path), std::move(body));
}

void read_udp_send(Call& c) {
  auto id = header_u32(c.inv.headers, "x-id");
  if (!id) return c.fail("id");
  auto body = c.raw_body();
  if (!body) return c.fail("raw body expected");
  c.run_sync(c.slots().udp_send, *id, std::move(*body));
}

void read_qr_scan(Call& c) {
  const auto width = header_u64(c.inv.headers, "x-width");
  const auto height = header_u64(c.inv.headers, "x-height");
  auto body = c.raw_body();
  if (!width || !height || !body) {
    c.inv.resolver->ok(nullptr);
    return;
  }
  c.run_sync(c.slots().qr_scan, *width, *height, std::move(*body));
}

}  // namespace readers
}  // namespace wxr::desktop
