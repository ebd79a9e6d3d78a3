#pragma once
// The shell's own settings, kept in <app data dir>/settings.json beside the window's
// place: today the peers a new engine first asks for others of the network. Where
// the file or a setting is missing, the build's defaults hold.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/platform.h"

namespace wxr::desktop::settings {

// A line of the shell's log.
using Log = std::function<void(std::string_view)>;

// At most this many bootstrap peers are taken; the rest are refused.
inline constexpr std::size_t kMaxBootstrapPeers = 16;
// A settings file larger than this is not read.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;

// <app data dir>/settings.json, or nothing when the data folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> settings_path(Platform& platform);

// The bootstrap peers as a comma-separated setting for engine_config, each one an
// IP address with a port other than 0 (IPv6 in brackets) in its usual written
// form, duplicates once. `text` is the file's text (nothing when there is no file);
// its "bootstrap" member, a list of texts, replaces `fallback` (the build's own
// comma-separated list) when present, so an empty list means no peers. Each entry
// that is not such an address, a file that is not a JSON object and a "bootstrap"
// that is not a list are refused with a line to `log` naming them; a refused file
// or member leaves `fallback` in force, a refused entry is left out.
[[nodiscard]] std::string bootstrap_peers(std::optional<std::string_view> text,
                                          std::string_view fallback, const Log& log);

// bootstrap_peers on the platform's settings file; a file that cannot be read, or is
// over kMaxFileBytes, counts as no file and is logged.
[[nodiscard]] std::string bootstrap_setting(Platform& platform, std::string_view fallback,
                                            const Log& log);

}  // namespace wxr::desktop::settings
