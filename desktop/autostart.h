#pragma once
// Start at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, or ~/.config/autostart when
// XDG_CONFIG_HOME is unset or empty. The entry starts the program with
// "--autostart", which keeps the main window hidden.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands.h"

namespace wxr::desktop {

// Reads one environment variable; nothing when unset.
using EnvFn = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] EnvFn process_env();

// The entry's path, or nothing when neither XDG_CONFIG_HOME nor HOME is set.
[[nodiscard]] std::optional<std::filesystem::path> autostart_path(const EnvFn& env);
// True when the entry exists (links followed).
[[nodiscard]] bool autostart_enabled(const EnvFn& env);
// The entry's text for the program at `exe`, quoted by the Desktop Entry rules.
[[nodiscard]] std::string autostart_entry(std::string_view exe);
// Writes (on) or removes (off) the entry and answers autostart_enabled. Errors:
// "cannot find the Wexmor program" (no `exe`), "no home folder", the system's text.
[[nodiscard]] std::expected<bool, std::string> set_autostart(
    bool on, const std::optional<std::filesystem::path>& exe, const EnvFn& env);

// Fills `autostart_get` and `autostart_set`.
void install_autostart(Commands& c);

}  // namespace wxr::desktop
