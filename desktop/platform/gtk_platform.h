// The Linux implementation of the `Platform` seam: GTK 3 with one WebKitGTK 4.1
// web view. Free of GTK and WebKit headers, like everything above this folder.
//
// The page is served from the "app" scheme ("app://localhost/<asset>"), commands and
// the event and channel stream go through the "ipc" scheme and files below the
// application's cache folder through the "asset" scheme; all three are registered
// secure and CORS-enabled. The page talks to the native side only through the
// interface script page_api.js, injected into the main frame before the page's own
// scripts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/platform/platform.h"

namespace wxr::platform {

struct PlatformConfig {
  std::string app_id;  // reverse-domain: the bus name and the per-user folders
  std::string title = "Wexmor";
  std::string product = "Wexmor";
  int width = 1120, height = 740;         // initial inner size, logical pixels
  int min_width = 760, min_height = 520;  // no smaller than this
  std::string start_page = "index.html";
  // The configuration's default window icon, 8-bit RGBA rows; the window and the
  // tray show it. Empty: a theme icon.
  std::uint32_t icon_width = 0, icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;

  struct Asset {
    Bytes bytes;  // decoded
    std::string content_type;
    std::string policy;  // the Content-Security-Policy header; empty: none
  };
  // An embedded page asset by its path without the leading "/", or nothing (404).
  std::function<std::optional<Asset>(std::string_view path)> asset;
  // The file an asset-protocol path names, when it lies in the allowed scope.
  std::function<std::optional<std::string>(std::string_view uri_path)> asset_file;
  // The access check of a command name as sent: nothing to let it pass, or the
  // error text to answer. Unset: the application's commands pass and component
  // commands ("plugin:<component>|<command>") are refused.
  std::function<std::optional<std::string>(std::string_view command)> access;
};

// The platform for this process's arguments. Call `run` once, on the thread that
// made it (the main thread).
std::unique_ptr<desktop::Platform> make_gtk_platform(PlatformConfig config, int argc, char** argv);

}  // namespace wxr::platform
