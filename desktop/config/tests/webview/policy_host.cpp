// The web-view platform configured from an application context the way the
// wexmor program configures it (page policy and nonces, the asset scope, the access
// check, the window sizes), over a test front-end. The Python tests drive it through
// the test endpoint under Xvfb.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/config/context.h"
#include "desktop/platform/gtk_platform.h"
#include "desktop/platform_setup.h"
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

// The application's settings, with this host's own commands let through and every
// asset-protocol path logged.
platform::PlatformConfig platform_config(const config::Context& ctx) {
  auto pc = desktop::platform_config(ctx, []() -> std::optional<std::filesystem::path> {
    auto d = g_shell->app_cache_dir();
    if (!d) return std::nullopt;
    return *d;
  });
  pc.asset_file = [file = std::move(pc.asset_file)](std::string_view uri_path) {
    {
      std::lock_guard lock(g_log_mu);
      g_asset_log.emplace_back(uri_path);
    }
    return file(uri_path);
  };
  pc.access = [access = std::move(pc.access)](std::string_view command) {
    if (command.starts_with("test.")) return std::optional<std::string>();  // this host's own
    return access(command);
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
