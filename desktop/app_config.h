#pragma once
// The application's build-time configuration values the shell itself reads. A
// stand-in until the generated configuration provides them.
#include <array>
#include <string_view>

namespace wxr::desktop::config {

// Reverse-domain application identifier: names the per-user data and cache folders
// and is the service name of the store key in the keychain.
inline constexpr std::string_view kIdentifier = "org.wexmor.desktop";

// Product texts of menus and tray.
inline constexpr std::string_view kProductName = "Wexmor";
inline constexpr std::string_view kQuitText = "Quit Wexmor";
inline constexpr std::string_view kShowText = "Show Wexmor";
inline constexpr std::string_view kTrayTooltip = "Wexmor";

// The URL schemes declared for the application; deep links of other schemes are
// never delivered.
inline constexpr std::array<std::string_view, 2> kDeepLinkSchemes = {"wexmor", "wexmor-live"};

}  // namespace wxr::desktop::config
