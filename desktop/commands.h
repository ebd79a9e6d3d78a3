#pragma once
// The command table: `invoke_handler` matches a command name, reads its arguments
// (named JSON arguments, or request headers beside a raw body) and runs the command
// through its slot in `Commands`. Modules fill their slots; an empty slot answers
// "NOT_BUILT: <name>" once its arguments have been read.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "desktop/platform.h"
#include "transport/runtime.h"

namespace wxr::desktop {

class App;
using AppPtr = std::shared_ptr<App>;

// A command's outcome: its JSON result or its error text.
using CommandResult = std::expected<nlohmann::json, std::string>;
// An asynchronous command: a task of the shell's runtime. Targets must take what
// they use as parameters by value (a coroutine lambda's captures die early).
using AsyncResult = runtime::Task<CommandResult>;

// One slot per command that a module implements. Synchronous slots run on the main
// thread and must return quickly, except `write_cache`, `preview_stage`,
// `preview_text` and `pdf_pages`, which run on a fresh thread each (large files);
// asynchronous ones run on the shell's runtime.
// An exception escaping a slot is caught and answered with its text.
struct Commands {
  // Asynchronous.
  std::function<AsyncResult(AppPtr)> engine_start;
  std::function<AsyncResult(AppPtr, std::string method, nlohmann::json params)> engine_request;
  std::function<AsyncResult(AppPtr)> pick_files;
  std::function<AsyncResult(AppPtr)> pick_image;
  std::function<AsyncResult(AppPtr, std::string name)> save_path;
  std::function<AsyncResult(AppPtr, std::string name, Bytes body)> save_bytes;
  std::function<AsyncResult(AppPtr, std::string path, std::string name)> preview_save_copy;
  std::function<AsyncResult(AppPtr, std::string name)> rec_open;
  std::function<AsyncResult(AppPtr, std::string window, std::string lang)> recovery_show;
  std::function<AsyncResult(AppPtr, std::string words, std::string name)> recovery_restore;
  std::function<AsyncResult(AppPtr)> account_remove;
  std::function<AsyncResult(AppPtr, std::shared_ptr<Channel> on_pcm)> sysaudio_start;

  // Synchronous.
  std::function<CommandResult(const AppPtr&, bool quit)> app_close;
  std::function<CommandResult(const AppPtr&, std::string title, std::string body)> notify;
  // body: nothing when the page sent JSON (the slot words that error itself).
  std::function<CommandResult(const AppPtr&, std::string path, std::optional<Bytes> body)>
      rec_append;
  std::function<CommandResult(const AppPtr&, std::string path)> rec_close;
  std::function<CommandResult(const AppPtr&, std::string name)> cache_path;
  std::function<CommandResult(const AppPtr&, std::string name, Bytes body)> write_cache;
  std::function<CommandResult(const AppPtr&, std::string path)> open_file;
  std::function<CommandResult(const AppPtr&, std::string path, std::string hash)> preview_stage;
  // Answers raw bytes.
  std::function<std::expected<Bytes, std::string>(const AppPtr&, std::string path)> preview_text;
  std::function<CommandResult(const AppPtr&, std::string path)> pdf_pages;
  std::function<CommandResult(const AppPtr&, std::string window)> recovery_hide;
  std::function<CommandResult(const AppPtr&, std::string text)> qr_svg;
  std::function<CommandResult(const AppPtr&, std::string text)> qr_matrix;
  std::function<CommandResult(const AppPtr&, std::uint64_t width, std::uint64_t height, Bytes body)>
      qr_scan;
  std::function<CommandResult(const AppPtr&)> autostart_get;
  std::function<CommandResult(const AppPtr&, bool on)> autostart_set;
  std::function<CommandResult(const AppPtr&)> sysaudio_stop;
  std::function<CommandResult(const AppPtr&, std::uint16_t port, bool hello,
                              std::shared_ptr<Channel> on_rx)>
      udp_open;
  std::function<CommandResult(const AppPtr&, std::uint32_t id, Bytes body)> udp_send;
  std::function<CommandResult(const AppPtr&, std::uint32_t id)> udp_close;
};

// The table every App starts with: the shell's own slots (`app_close`, `notify`)
// and those of the modules built so far; the rest empty.
[[nodiscard]] Commands builtin_commands();

// Handles one invocation. True when the name is exactly a command name, or names a
// component command ("plugin:..."): it is then answered exactly once (synchronous
// commands before this returns). False leaves it unanswered.
bool invoke_handler(const AppPtr& app, Invocation inv);

// True when `name` is exactly one of the command names.
[[nodiscard]] bool is_command(std::string_view name);

// Percent-decoding of header values: "%XX" (two hexadecimal digits, or "+" and one)
// gives that byte, everything else stays; the bytes are then read as UTF-8 with
// each ill-formed sequence replaced by U+FFFD. "+" stays "+".
[[nodiscard]] std::string urlencoding_decode(std::string_view text);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_utf8_text(std::string_view bytes);
// Bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy_text(std::string_view bytes);

// Header readers. `name` is compared without regard to case; the first header of
// that name counts. A value counts only when every byte is 0x20-0x7E or a tab.
[[nodiscard]] std::optional<std::string> visible_header(const Headers& headers,
                                                        std::string_view name);
// A visible, non-empty decimal number with an optional leading "+", no overflow.
[[nodiscard]] std::optional<std::uint64_t> header_u64(const Headers& headers,
                                                      std::string_view name);
[[nodiscard]] std::optional<std::uint32_t> header_u32(const Headers& headers,
                                                      std::string_view name);

// The argument error for `key` of `command`: "invalid argument `key` of command
// `command`: " followed by the reason.
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key,
                                         std::string_view reason);

}  // namespace wxr::desktop
