#pragma once
// The application's identity and product texts, fixed at build time. The shell reads
// these where it needs them without the whole application context.
#include <array>
#include <string_view>

namespace wxr::config {

// Reverse-domain identifier of three lower-case labels: names the per-user data and cache
// folders, the keychain item, the launch agent and the system-audio capture filter.
inline constexpr std::string_view kIdentifier = "org.wexmor.desktop";
inline constexpr std::string_view kProductName = "Wexmor";
inline constexpr std::string_view kVersion = "0.33.0";
inline constexpr std::string_view kDescription = "Serverless, end-to-end-encrypted messenger";

// Product texts of menus and tray.
inline constexpr std::string_view kQuitText = "Quit Wexmor";
inline constexpr std::string_view kShowText = "Show Wexmor";
inline constexpr std::string_view kTrayTooltip = "Wexmor";

// The URL schemes the application claims; deep links of other schemes are never delivered.
inline constexpr std::array<std::string_view, 2> kDeepLinkSchemes = {"wexmor", "wexmor-live"};

}  // namespace wxr::config
