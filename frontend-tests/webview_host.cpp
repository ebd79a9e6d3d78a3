// Serves the front-end and its module test page in the platform's real web view,
// with the test endpoint, so webview_test.py can read the page's verdict. The
// front-end's files are the embedded ones the application serves, under the same
// content types and page policy.
#include <string>

#include "desktop/config/assets.h"
#include "desktop/platform/gtk_platform.h"
#include "embedded/wxr_frontend_assets.h"
#include "embedded/wxr_frontend_test_page.h"

namespace {

using namespace wxr;
using Asset = platform::PlatformConfig::Asset;

std::optional<Asset> asset_of(const config::AssetTable& table, std::string_view path) {
  auto r = config::serve(table, "/" + std::string(path));
  if (!r) return std::nullopt;
  return Asset{std::move(r->body), std::string(r->content_type), std::move(r->policy)};
}

// The test page's commands go to its fake shell; nothing reaches this side.
class NoShell final : public desktop::ShellHandler {
 public:
  std::expected<void, std::string> on_setup() override { return {}; }
  bool on_command(desktop::Invocation) override { return false; }
  bool on_window_event(const desktop::WindowEvent&) override { return true; }
  void on_menu_event(std::string_view) override {}
  bool on_exit_requested(std::optional<int>) override { return true; }
  void on_deep_link(std::string_view) override {}
  void on_second_instance(std::vector<std::string>, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
  platform::PlatformConfig cfg;
  cfg.app_id = "org.wexmor.frontendtest";
  cfg.start_page = "frontend-tests/index.html";
  cfg.asset = [](std::string_view path) -> std::optional<Asset> {
    if (path.starts_with("frontend/"))
      return asset_of(config::embedded::wxr_frontend_assets(), path.substr(9));
    if (path.starts_with("frontend-tests/"))
      return asset_of(config::embedded::wxr_frontend_test_page(), path.substr(15));
    return std::nullopt;
  };
  auto shell = platform::make_gtk_platform(cfg, argc, argv);
  NoShell handler;
  return shell->run(handler);
}
