// The desktop application: the configuration and embedded front-end, the GTK web-view
// platform, the keychain and the shell, run until the application exits.
#include <memory>

#include "desktop/platform/gtk_platform.h"

#include "desktop/app.h"
#include "desktop/config/acl.h"
#include "desktop/config/context.h"
#include "desktop/config/scope.h"
#include "desktop/engine_adapter.h"
#include "desktop/secret_service.h"
#include "embedded/wxr_frontend_assets.h"

namespace {

wxr::platform::PlatformConfig platform_config(const wxr::config::Context& ctx,
                                              std::shared_ptr<wxr::desktop::Platform*> platform) {
  const auto& win = ctx.config.windows.front();
  wxr::platform::PlatformConfig pc;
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
                 std::string_view path) -> std::optional<wxr::platform::PlatformConfig::Asset> {
    auto r = wxr::config::serve(assets, "/" + std::string(path));
    if (!r) return std::nullopt;
    return wxr::platform::PlatformConfig::Asset{std::move(r->body), std::string(r->content_type),
                                                std::move(r->policy)};
  };
  pc.asset_file = [platform](std::string_view uri_path) -> std::optional<std::string> {
    auto cache = (*platform)->app_cache_dir();
    if (!cache) return std::nullopt;
    auto f = wxr::config::resolve_asset(*cache, uri_path);
    if (!f) return std::nullopt;
    return f->path.string();
  };
  pc.access = [](std::string_view command) -> std::optional<std::string> {
    auto ok = wxr::config::check_access(command, {"main", "main", true});
    if (ok) return std::nullopt;
    return ok.error();
  };
  return pc;
}

}  // namespace

int main(int argc, char** argv) {
  wxr::config::Context ctx =
      wxr::config::obtain_context(wxr::config::embedded::wxr_frontend_assets());
  auto slot = std::make_shared<wxr::desktop::Platform*>(nullptr);
  auto platform = wxr::platform::make_gtk_platform(platform_config(ctx, slot), argc, argv);
  *slot = platform.get();
  auto keys = wxr::desktop::make_secret_service_keystore();
  wxr::desktop::Shell shell(*platform, *keys);
  wxr::desktop::install_engine_start(shell.app()->commands,
                                     wxr::desktop::embedded_engine_factory());
  return shell.run();
}
