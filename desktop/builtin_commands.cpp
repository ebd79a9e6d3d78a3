// The table every App starts with: each module fills its own slots.
#include "desktop/account.h"
#include "desktop/app.h"
#include "desktop/autostart.h"
#include "desktop/bridge.h"
#include "desktop/commands.h"
#include "desktop/file_dialogs.h"
#include "desktop/files.h"
#include "desktop/off_rt.h"
#include "desktop/previews.h"
#include "desktop/recovery.h"
#include "desktop/sysaudio.h"
#include "desktop/udpbridge.h"

namespace wxr::desktop {

namespace {

// The save dialog on its own thread. Not a coroutine: g++ 12 mangles lambdas that
// capture a coroutine's parameters.
auto save_dialog(AppPtr app, std::string name) {
  return off_rt([app, name] { return app->platform.save_path(name); });
}

// The chosen save path as text: through the dialog command when it is installed,
// else straight through the platform's dialog, granting the choice.
AsyncResult page_save_path(AppPtr app, std::string name) {
  if (app->commands.save_path) co_return co_await app->commands.save_path(app, name);
  auto chosen = co_await save_dialog(app, name);
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen) co_return nullptr;
  grant(*app, **chosen);
  co_return utf8_lossy_text((*chosen)->native());
}

FileParts file_parts(const AppPtr& app) {
  return {app->platform, app->recordings,
          [app](std::string name) { return page_save_path(app, std::move(name)); }};
}

}  // namespace

Commands builtin_commands() {
  Commands c;
  c.app_close = [](const AppPtr& app, bool quit) -> CommandResult {
    desktop::app_close(*app, quit);
    return nullptr;
  };
  c.notify = [](const AppPtr& app, std::string title, std::string body) -> CommandResult {
    desktop::notify(*app, title, body);
    return nullptr;
  };
  install_file_dialogs(c, [](const AppPtr& app) { return DialogParts{page_files(*app), app}; });
  // The bridges learn their ports from engine answers.
  auto bridges = std::make_shared<Bridges>();
  install_engine_request(c, bridges, bridge_parts);
  install_udp_bridge(c, std::move(bridges));
  install_files(c, file_parts);
  install_previews(c, [](const AppPtr& app) { return page_files(*app); });
  install_autostart(c);
  install_account(c, account_parts);
  install_sysaudio(c, pulse_backend());
  install_recovery(c, password_auth(), recovery_parts);
  return c;
}

}  // namespace wxr::desktop
