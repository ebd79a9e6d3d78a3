#pragma once
// The commands of the web-view shell's components ("plugin:<component>|<command>"),
// answered on this platform: application information, events, the window queries
// and the badge, the deep link that opened the application, the file dialogs,
// notifications and the opener. A granted command this platform does not build
// answers "not available on this platform: <name>"; a command the grants refuse
// answers "Command <name> not allowed by ACL".
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands.h"
#include "desktop/guarded.h"
#include "desktop/listeners.h"
#include "desktop/platform/platform.h"
#include "desktop/profile.h"

namespace wxr::desktop {

inline constexpr std::string_view kComponentPrefix = "plugin:";

// What the component commands use of the shell.
struct ComponentParts {
  // The platform (window, dialogs, notifications, opener) and the path guard.
  PageFiles files;
  Guarded<ListenerTable>& listeners;
  // The accepted URLs of the latest deep link.
  Guarded<std::vector<std::string>>& current_links;
  // Keeps the parts' owner alive while a dialog or the file manager runs.
  std::shared_ptr<const void> hold;
};
// The App's parts (app.cpp).
[[nodiscard]] ComponentParts component_parts(const AppPtr& app);

// Answers one component command, exactly once (synchronous ones before this returns;
// the file dialogs and the file manager later, from other threads). `inv.name`
// begins with kComponentPrefix.
void invoke_component(ComponentParts parts, Invocation inv);

// True when this build answers "<component>|<command>" itself.
[[nodiscard]] bool component_built(std::string_view component, std::string_view command);

}  // namespace wxr::desktop
