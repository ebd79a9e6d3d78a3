// The web-view platform configured from an application context the way the
// wexmor program configures it (page policy and nonces, the asset scope, the access
// check, the window sizes), over a test front-end. The Python tests drive it through
// the test endpoint under Xvfb.
#include <mutex>
#include <vector>

#include "desktop/config/acl.h"
#include "desktop/config/context.h"
#include "desktop/config/scope.h"
#include "desktop/platform/gtk_platform.h"
// The front-end served: the test pages, or another embedded folder (the start-up
// benchmark builds this host over the application's own front-end).
#ifndef WXR_HOST_ASSETS
#define WXR_HOST_ASSETS wxr_policy_test_assets
#endif
#define WXR_STR2(x) #x
#define WXR_STR(x) WXR_STR2(x)
#include WXR_STR(embedded/WXR_HOST_ASSETS.h)

using namespace wxr;
using Json = nlohmann::json;

namespace {

desktop::Platform* g_shell = nullptr;
std::mutex g_log_mu;
std::vector<std::string> g_asset_log;  // every asset-protocol path asked for

platform::PlatformConfig platform_config(const config::Context& ctx) {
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
  pc.asset_file = [](std::string_view uri_path) -> std::optional<std::string> {
    {
      std::lock_guard lock(g_log_mu);
      g_asset_log.emplace_back(uri_path);
    }
    auto cache = g_shell->app_cache_dir();
    if (!cache) return std::nullopt;
    auto f = config::resolve_asset(*cache, uri_path);
    if (!f) return std::nullopt;
    return f->path.string();
  };
  pc.access = [](std::string_view command) -> std::optional<std::string> {
    if (command.starts_with("test.")) return std::nullopt;  // this host's own, below
    auto ok = config::check_access(command, {"main", "main", true});
    if (ok) return std::nullopt;
    return ok.error();
  };
  return pc;
}

class Handler final : public desktop::ShellHandler {
 public:
  std::expected<void, std::string> on_setup() override { return {}; }
  bool on_command(desktop::Invocation inv) override {
    if (inv.name == "test.cache_dir") {
      auto d = g_shell->app_cache_dir();
      inv.resolver->ok(d ? Json(d->string()) : Json());
    } else if (inv.name == "test.asset_log") {
      std::lock_guard lock(g_log_mu);
      inv.resolver->ok(g_asset_log);
    } else if (inv.name == "test.geometry") {
      auto sz = g_shell->inner_size();
      inv.resolver->ok({{"width", sz ? sz->width : 0}, {"height", sz ? sz->height : 0}});
    } else {
      return false;
    }
    return true;
  }
  bool on_window_event(const desktop::WindowEvent&) override { return true; }
  void on_menu_event(std::string_view) override {}
  bool on_exit_requested(std::optional<int>) override { return true; }
  void on_deep_link(std::string_view) override {}
  void on_second_instance(std::vector<std::string>, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
  config::Context ctx = config::obtain_context(config::embedded::WXR_HOST_ASSETS());
  auto platform = platform::make_gtk_platform(platform_config(ctx), argc, argv);
  g_shell = platform.get();
  Handler handler;
  return platform->run(handler);
}
