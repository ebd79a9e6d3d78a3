#pragma once
// The application context: the immutable record of the build-time configuration,
// built once at start-up and only read afterwards (no lock needed).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config/acl.h"
#include "desktop/config/assets.h"

namespace wxr::config {

struct LogicalSize {
  std::uint32_t width = 0, height = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

// The one window the web-view shell creates at start-up. Members not set here are the
// shell's defaults, written out because they shape behaviour.
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // of the embedded front-end
  std::string title = "Wexmor";
  LogicalSize inner{1120, 740};
  LogicalSize min_inner{760, 520};
  std::optional<LogicalSize> max_inner;  // none
  bool centered = false;                 // no position given: the system places it
  bool background_throttling = false;    // timers keep their rate while hidden
  // Read only by the Windows web view; carried and ignored elsewhere.
  std::string browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
      "--allow-loopback-in-peer-connection";
  bool devtools = false;  // on in debug and test-hook builds only
  bool visible = true, focused = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, decorations = true, shadow = true, fullscreen = false, maximized = false,
       transparent = false, always_on_top = false, always_on_bottom = false, all_workspaces = false,
       skip_taskbar = false, content_protected = false, drag_drop = true, javascript = true,
       zoom_hotkeys = false, browser_extensions = false, link_previews = true, autofill = true,
       incognito = false;
};

struct SecurityConfig {
  std::string csp;                     // base_policy()
  std::optional<std::string> dev_csp;  // none
  bool csp_modifiable = true;          // the shell adds hashes and nonces
  bool freeze_prototype = false;
  bool isolation = false;  // the page talks to the shell directly
  bool asset_protocol = true;
  std::vector<std::string> asset_scope{"$APPCACHE/**"};  // see resolve_asset
  bool all_capabilities = true;
  bool global_interface = true;
  bool macos_private_api = false;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one
  SecurityConfig security;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> icons;  // the icon set, "icons/32x32.png" first
};

struct PackageInfo {
  std::string name;
  std::string version;
  SemVer semver;
  std::string authors;  // empty
  std::string description;
};

// Straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // static storage
};

struct Context {
  Config config;
  PackageInfo package;
  AssetTable assets;                        // the embedded front-end
  Icon default_window_icon;                 // the picture of icons/32x32.png, decoded at build time
  std::optional<Icon> app_icon, tray_icon;  // none: the shell draws its tray icon itself
  const Authority* acl = nullptr;           // static storage
  // The global scripts the web view adds to every top frame at document start, in order:
  // the shell's interface, then the deep-link, dialog, notification and opener components'.
  std::vector<std::string_view> global_scripts;
};

enum class ContextError : std::uint8_t { NoMemory };

// Builds the context from constants and the embedded table, which it keeps. Performs no
// input or output; fails only when memory runs out.
[[nodiscard]] std::expected<Context, ContextError> generated_context(AssetTable assets);

inline constexpr std::size_t kContextStackSize = std::size_t{8} << 20;

using ContextBuilder = std::function<std::expected<Context, ContextError>()>;

// Runs `build` (by default generated_context over `assets`) on a thread of its own with a
// stack of kContextStackSize and waits for it. When building fails (or the thread cannot
// start) it prints "wexmor: building the application context failed: <reason>" on standard
// error and ends the process with status 101; it never returns an error.
[[nodiscard]] Context obtain_context(const ContextBuilder& build);
[[nodiscard]] Context obtain_context(AssetTable assets);

}  // namespace wxr::config
