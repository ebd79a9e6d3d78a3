#pragma once
// The web-view platform's settings taken from the application context: the main
// window, its icon, the embedded pages with their policy, the asset protocol's scope
// and the command access check. Shared by the application and the hosts that test it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/config/acl.h"
#include "desktop/config/context.h"
#include "desktop/config/scope.h"
#include "desktop/platform/gtk_platform.h"

namespace wxr::desktop {

// `cache_dir` answers the application's cache folder, the asset protocol's scope, when
// an asset file is asked for (the platform knows the folder only once it runs).
inline platform::PlatformConfig platform_config(
    const config::Context& ctx, std::function<std::optional<std::filesystem::path>()> cache_dir) {
  const auto& win = ctx.config.windows.front();
  platform::PlatformConfig pc;
  pc.app_id = ctx.config.identifier;
  pc.title = win.title;
  pc.product = ctx.config.product_name;
  pc.width = int(win.inner.width);
  pc.height = int(win.inner.height);
  pc.min_width = int(win.min_inner.width);
  pc.min_height = int(win.min_inner.height);
  pc.start_page = win.page;
  pc.icon_width = ctx.default_window_icon.width;
  pc.icon_height = ctx.default_window_icon.height;
  pc.icon_rgba = ctx.default_window_icon.rgba;
  pc.asset = [assets = ctx.assets](
                 std::string_view path) -> std::optional<platform::PlatformConfig::Asset> {
    auto r = config::serve(assets, "/" + std::string(path));
    if (!r) return std::nullopt;
    return platform::PlatformConfig::Asset{std::move(r->body), std::string(r->content_type),
                                           std::move(r->policy)};
  };
  pc.asset_file =
      [cache_dir = std::move(cache_dir)](std::string_view uri_path) -> std::optional<std::string> {
    auto cache = cache_dir();
    if (!cache) return std::nullopt;
    auto f = config::resolve_asset(*cache, uri_path);
    if (!f) return std::nullopt;
    return f->path.string();
  };
  pc.access = [](std::string_view command) -> std::optional<std::string> {
    auto ok = config::check_access(command, {"main", "main", true});
    if (ok) return std::nullopt;
    return ok.error();
  };
  return pc;
}

}  // namespace wxr::desktop
