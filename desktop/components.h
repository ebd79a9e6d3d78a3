#pragma once
// The commands of the web-view shell's components ("plugin:<component>|<command>"),
// answered on this platform: application information, events, the window queries
// and the badge, the deep link that opened the application, the file dialogs,
// notifications and the opener. A granted command this platform does not build
// answers "not available on this platform: <name>"; a command the grants refuse
// answers "Command <name> not allowed by ACL".
#include <string_view>

#include "desktop/platform/platform.h"

namespace wxr::desktop {

class App;

inline constexpr std::string_view kComponentPrefix = "plugin:";

// Answers one component command, exactly once (synchronous ones before this returns;
// the file dialogs and the file manager later, from other threads). `inv.name`
// begins with kComponentPrefix.
void invoke_component(const std::shared_ptr<App>& app, Invocation inv);

// True when this build answers "<component>|<command>" itself.
[[nodiscard]] bool component_built(std::string_view component, std::string_view command);

}  // namespace wxr::desktop
