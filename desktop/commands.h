#pragma once
// The shell's command slots: `invoke_handler` finds a command name in the registry
// (desktop/command_registry.h, whose rows are desktop/command_table.h), reads its
// arguments (named JSON arguments, or request headers beside a raw body) and runs the
// command through its slot in `Commands`. Modules fill their slots
// (desktop/builtin_commands.cpp); an empty slot answers "NOT_BUILT: <part>/<name>" once
// its arguments have been read.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "desktop/platform/platform.h"
#include "desktop/text_parse.h"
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

}  // namespace wxr::desktop
