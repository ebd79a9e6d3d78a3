// The table every App starts with: each module fills its own slots.
#include "desktop/account.h"
#include "desktop/app.h"
#include "desktop/autostart.h"
#include "desktop/bridge.h"
#include "desktop/commands.h"
#include "desktop/file_dialogs.h"
#include "desktop/files.h"
#include "desktop/previews.h"
#include "desktop/recovery.h"
#include "desktop/sysaudio.h"
#include "desktop/udpbridge.h"

namespace wxr::desktop {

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
  install_file_dialogs(c);
  // The bridges learn their ports from engine answers.
  auto bridges = std::make_shared<Bridges>();
  install_engine_request(c, bridges);
  install_udp_bridge(c, std::move(bridges));
  install_files(c);
  install_previews(c, page_files);
  install_autostart(c);
  install_account(c);
  install_sysaudio(c, pulse_backend());
  install_recovery(c, password_auth());
  return c;
}

}  // namespace wxr::desktop
