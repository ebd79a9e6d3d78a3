// The desktop application: the configuration and embedded front-end, the GTK web-view
// platform, the keychain and the shell, run until the application exits.
#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/config/context.h"
#include "desktop/engine_adapter.h"
#include "desktop/platform/gtk_platform.h"
#include "desktop/platform_setup.h"
#include "desktop/secret_service.h"
#include "embedded/wxr_frontend_assets.h"

int main(int argc, char** argv) {
  wxr::config::Context ctx =
      wxr::config::obtain_context(wxr::config::embedded::wxr_frontend_assets());
  auto slot = std::make_shared<wxr::desktop::Platform*>(nullptr);
  auto cache_dir = [slot]() -> std::optional<std::filesystem::path> {
    auto d = (*slot)->app_cache_dir();
    if (!d) return std::nullopt;
    return *d;
  };
  auto platform =
      wxr::platform::make_gtk_platform(wxr::desktop::platform_config(ctx, cache_dir), argc, argv);
  *slot = platform.get();
  auto keys = wxr::desktop::make_secret_service_keystore();
  wxr::desktop::Shell shell(*platform, *keys);
  wxr::desktop::install_engine_start(shell.app()->commands, wxr::desktop::bridge_parts,
                                     wxr::desktop::embedded_engine_factory());
  return shell.run();
}
